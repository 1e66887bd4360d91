// The toolkit's volume viewport: default cameras, the planes it shows at each slice, its camera
// and slices, status while a volume fills, and volumes drawn over the base.
#include "support/TestSupport.h"
#include "toolkit/annotations/Annotation.h"
#include "toolkit/rendering/VolumeViewport.h"
#include "toolkit/tools/AnnotationTool.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace tavorin;
using namespace tavorin::test;
using namespace tavorin::toolkit;

namespace {

using VoxelValue = std::function<int(int i, int j, int k)>;

// A volume of 1 mm voxels at an arbitrary origin; slices 0..loaded-1 filled with value(i, j, k)
// (Int16 stored with intercept -1024, or Float32 values).
std::shared_ptr<Volume> makeVolume(int columns, int rows, int slices, const VoxelValue &value,
                                   SampleType type = SampleType::Int16, int loaded = -1) {
    // Only two sample types are told apart: Int16 gets the offset of 1024, and any other type is
    // written as float with intercept 0.
    const bool integer = type == SampleType::Int16;
    const double intercept = integer ? -1024 : 0;
    // Voxel (i, j, k) is centred at (i - 3, j + 10, k + 20) mm. The tests' world coordinates rest
    // on this: x = 0 is column 3, and z = 22 is slice 2.
    auto volume = std::make_shared<Volume>(
        VolumeGeometry(columns, rows, slices, {-3, 10, 20}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}),
        VolumeStorage{type, 1, intercept});
    // A negative loaded fills all slices, while 0 leaves the volume without any, which the filling
    // test starts from. Slices past the count are left unset.
    for (int k = 0; k < (loaded < 0 ? slices : loaded); ++k) {
        // The buffer takes rows before columns, the reverse of the geometry above. Swapping them
        // would go unnoticed only for square slices.
        PixelBuffer b(type, rows, columns, 1);
        for (int j = 0; j < rows; ++j)
            for (int i = 0; i < columns; ++i) {
                // Taking away the intercept of -1024 adds 1024, so the value 100 is stored as 1124
                // and reads back as 100.
                if (integer)
                    b.as<qint16>()[j * columns + i] = qint16(value(i, j, k) - intercept);
                else
                    b.as<float>()[j * columns + i] = float(value(i, j, k));
            }
        // The slice is handed over with the same scale of 1 and the same intercept as the volume's
        // storage, so the stored numbers mean the same in both.
        volume->setSlice(k, b.view(), 1, intercept);
    }
    return volume;
}

// Grey levels equal values 0..255 through this window.
constexpr VoiRange kIdentityWindow{128, 256};

// Compares direction without regard to zoom, since the length is divided out. The two points must
// differ, or the division by zero leaves no usable vector.
Vec3 unitBetween(const Vec3 &from, const Vec3 &to) {
    const Vec3 d = sub(to, from);
    return scale(d, 1 / length(d));
}

// Uses EXPECT rather than ASSERT so that one call reports every component that is off, which shows
// at once whether axes were swapped.
void expectNear(const Vec3 &a, const Vec3 &b, double tolerance = 1e-9) {
    for (int n = 0; n < 3; ++n)
        EXPECT_NEAR(a[std::size_t(n)], b[std::size_t(n)], tolerance) << "component " << n;
}

// A host that counts the repaints asked of it.
class Host : public QObject {
    Q_OBJECT

public:
    // Public so that a test can set it back to zero after its set-up and count only the repaints
    // that follow.
    int updates = 0;

public slots:
    // Nothing is painted here, so tests render explicitly when they need a picture. As the class
    // with Q_OBJECT is defined in a .cpp, the .moc include at the end of the file has to stay.
    void update() { ++updates; }
};

} // namespace

// Each canvas pixel is traced back to the one voxel it must show, so a flipped axis, a swapped
// axis or a slice counted from the wrong end all fail here.
TEST(VolumeViewportTest, each_orientation_shows_the_volume_slice_by_slice_as_its_letters_say) {
    // Three different sizes, so that mixing up two axes also changes a slice count or a canvas
    // size.
    const int columns = 7, rows = 5, slices = 4;
    // Works like digits: voxel (2, 3, 1) has 2 + 21 + 35 = 58. The top value stays below 256, so
    // each voxel also keeps a grey level of its own under the identity window.
    const auto value = [](int i, int j, int k) { return i + 7 * j + 35 * k; }; // distinct, 0..139
    // Canvas y runs down while z runs up, hence slices - 1 - y in the two upright planes. For
    // example, coronal pixel (2, 0) at index 1 shows voxel (2, 1, 3), grey 2 + 7 + 105 = 114.
    // Sagittal pixel (0, 0) at index 0 shows voxel (6, 0, 3), grey 111.
    const struct {
        const char *name;
        PlaneDirections plane;
        Vec3 right, up; // patient directions of canvas right and up
        QSize canvas;   // one voxel per pixel
        int sliceCount;
        std::function<std::array<int, 3>(int x, int y, int index)> voxel; // shown at canvas (x, y)
    } cases[] = {
        // Right = L (+x), up = A (-y); index k is volume slice k.
        {"axial", kAxialPlane, {1, 0, 0}, {0, -1, 0}, {columns, rows}, slices,
         [](int x, int y, int index) { return std::array{x, y, index}; }},
        // Right = L, up = S (+z); index 0 is the most anterior row.
        {"coronal", kCoronalPlane, {1, 0, 0}, {0, 0, 1}, {columns, slices}, rows,
         [](int x, int y, int index) { return std::array{x, index, slices - 1 - y}; }},
        // Right = P (+y), up = S; index 0 is the leftmost column (nearest a viewer on the left).
        {"sagittal", kSagittalPlane, {0, 1, 0}, {0, 0, 1}, {rows, slices}, columns,
         [](int x, int y, int index) { return std::array{columns - 1 - index, x, slices - 1 - y}; }},
    };
    // Both storage types must give the same picture, though one goes through an intercept and the
    // other does not.
    for (const SampleType type : {SampleType::Int16, SampleType::Float32}) {
        const std::shared_ptr<Volume> volume = makeVolume(columns, rows, slices, value, type);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (type == SampleType::Int16 ? " Int16" : " Float32"));
            VolumeViewport viewport("v", nullptr, c.plane);
            // With as many pixels as the plane has voxels, the camera's fit gives 1 mm per pixel
            // and pixel centres fall on voxel centres. Another size would blend neighbouring
            // voxels and break the exact comparison below.
            viewport.resize(c.canvas, false);
            viewport.setVolumes({{"ct", volume}});
            // Replaces the default window, so that a rendered grey level can be compared with the
            // voxel value directly.
            viewport.setProperties({kIdentityWindow});
            expectNear(unitBetween(viewport.canvasToWorld({0, 0}), viewport.canvasToWorld({1, 0})), c.right);
            // Goes from the lower pixel to the upper one, because canvas y grows downwards.
            expectNear(unitBetween(viewport.canvasToWorld({0, 1}), viewport.canvasToWorld({0, 0})), c.up);
            // Must hold before the loop, which takes it for granted that every index below the
            // count is a valid slice.
            ASSERT_EQ(viewport.numberOfSlices(), c.sliceCount);
            EXPECT_NEAR(viewport.spacing(), 1, 1e-12);
            for (int index = 0; index < c.sliceCount; ++index) {
                viewport.setSliceIndex(index);
                ASSERT_EQ(viewport.currentSliceIndex(), index);
                // Only axial slices coincide with the volume's own slices, so only they have an
                // index to report. The other planes cut across all of them and give nullopt.
                EXPECT_EQ(viewport.currentImageIdIndex(), c.plane.row == kAxialPlane.row && c.plane.column == kAxialPlane.column
                                                              ? std::optional(index)
                                                              : std::nullopt);
                const QImage canvas = viewport.render();
                for (int y = 0; y < canvas.height(); ++y)
                    for (int x = 0; x < canvas.width(); ++x) {
                        const auto [i, j, k] = c.voxel(x, y, index);
                        // Stops at the first wrong pixel, since a wrong orientation would
                        // otherwise report nearly every pixel of every slice.
                        ASSERT_EQ(canvas.pixel(x, y), qRgb(value(i, j, k), value(i, j, k), value(i, j, k)))
                            << "at " << x << ", " << y << " of slice " << index;
                    }
            }
        }
    }
}

// The steps build on one another: each check starts from the camera and slice the previous one
// left behind.
TEST(VolumeViewportTest, camera_fits_the_bounds_and_moves_by_slices_zoom_and_pan) {
    VolumeViewport viewport("v", nullptr);
    viewport.resize({100, 50}, false);
    // Has to be connected before the volumes are set, because setting them already announces the
    // first slice.
    QSignalSpy newImage(&viewport, &VolumeViewport::volumeNewImage);
    viewport.setVolumes({{"ct", makeVolume(7, 5, 4, [](int, int, int) { return 0; })}});
    ASSERT_EQ(newImage.size(), 1);
    EXPECT_EQ(newImage.last(), (QVariantList{2, 4})); // the middle slice, of 4
    // 7 x 5 mm on a 2:1 canvas: the height decides, max(5, 7 x 50 / 100) / 2.
    EXPECT_NEAR(viewport.camera().parallelScale, 2.5, 1e-12);
    expectNear(viewport.camera().focalPoint, {0, 12, 22}); // x, y at the centre; z on slice 2

    // Rotated 45 degrees in the plane: the bounds are 12 / sqrt 2 mm both ways.
    viewport.setOrientation({0, 0, -1}, {1, -1, 0});
    // The turn alone is followed by an explicit reset, which fits the scale to the new outline of
    // the volume.
    viewport.resetCamera();
    // Each side of the turned 7 x 5 rectangle spans (7 + 5) / sqrt 2 = 8.49 mm. On the 2:1 canvas
    // the height decides again, so half of it, 4.24, is the scale.
    EXPECT_NEAR(viewport.camera().parallelScale, 12 / std::sqrt(2.0) / 2, 1e-12);
    viewport.setOrientation({0, 0, -1}, {0, -1, 0});
    viewport.resetCamera();

    // An index past the end is clamped to the last slice, 3, and the signal carries the clamped
    // index, not 99.
    viewport.setSliceIndex(99);
    EXPECT_EQ(viewport.currentSliceIndex(), 3);
    EXPECT_EQ(newImage.last(), (QVariantList{3, 4}));
    // 3 - 10 would be -7, so scrolling is clamped at the first slice, whose centre is at z = 20.
    viewport.scroll(-10);
    EXPECT_EQ(viewport.currentSliceIndex(), 0);
    EXPECT_NEAR(viewport.camera().focalPoint[2], 20, 1e-12);
    viewport.scroll(2);
    EXPECT_EQ(viewport.currentImageIdIndex(), 2);

    // Well away from the canvas centre, so that a zoom about the centre would move the point under
    // the cursor and fail.
    const QPointF cursor(80, 10);
    const Vec3 under = viewport.canvasToWorld(cursor);
    // A factor of 2 magnifies, so the scale halves from 2.5 to 1.25, while the world point under
    // the cursor stays put.
    viewport.zoomBy(2, cursor);
    expectNear(viewport.canvasToWorld(cursor), under);
    EXPECT_NEAR(viewport.camera().parallelScale, 1.25, 1e-12);
    // Follows a fixed world point on slice 2 across the pan, so the shift is measured in canvas
    // pixels whatever the zoom.
    const QPointF before = viewport.worldToCanvas({0, 0, 22});
    viewport.panBy({5, -3});
    const QPointF after = viewport.worldToCanvas({0, 0, 22});
    EXPECT_NEAR(after.x() - before.x(), 5, 1e-9);
    EXPECT_NEAR(after.y() - before.y(), -3, 1e-9);
    EXPECT_EQ(viewport.currentSliceIndex(), 2); // panning and zooming stay on the slice
}

// Slices arrive in two batches, and the test follows how status, window and repaint requests react
// to each.
TEST(VolumeViewportTest, status_and_window_follow_a_filling_volume_with_throttled_repaints) {
    const auto value = [](int, int, int k) { return 10 * k; };
    // Loaded is 0, so the volume has its full shape but no voxel values yet.
    auto volume = makeVolume(3, 3, 4, value, SampleType::Int16, 0);
    Host host;
    VolumeViewport viewport("v", &host);
    viewport.resize({3, 3}, false);
    QSignalSpy status(&viewport, &VolumeViewport::viewportStatusChanged);
    QSignalSpy voi(&viewport, &VolumeViewport::voiModified);
    // Status before any volume is set. The spy does not record it, as it is the starting value and
    // not a change.
    EXPECT_EQ(viewport.viewportStatus(), "noData");
    viewport.setVolumes({{"ct", volume}});
    // With no slice loaded there is no range to derive a window from, so none is reported rather
    // than a made-up one.
    EXPECT_FALSE(viewport.voiRange());

    // Fills one 3 x 3 slice, 9 voxels, with the constant 10 k, stored with the same offset of 1024
    // that makeVolume uses.
    const auto fill = [&](int k) {
        PixelBuffer b(SampleType::Int16, 3, 3, 1);
        std::fill(b.as<qint16>(), b.as<qint16>() + 9, qint16(value(0, 0, k) + 1024));
        volume->setSlice(k, b.view(), 1, -1024);
    };
    fill(1);
    fill(2);
    // Delivers what the set-up may have queued before the counter is cleared, so that only the
    // notifications below are counted.
    QCoreApplication::processEvents();
    host.updates = 0;
    for (int n = 0; n < 5; ++n)
        viewport.notifySlicesLoaded();
    QCoreApplication::processEvents();
    EXPECT_EQ(host.updates, 1); // the first at once, the rest held back
    // Slices 1 and 2 hold 10 and 20, giving centre 15 and width 10. The slices still absent must
    // not pull the range down.
    EXPECT_EQ(viewport.voiRange(), VoiRange(15, 10)); // the loaded voxels' range, 10..20
    EXPECT_EQ(voi.last().at(0).toString(), "ct");
    EXPECT_EQ(voi.last().at(1).value<VoiRange>(), VoiRange(15, 10));
    viewport.render();
    // Drawing a half-filled volume does not count as rendered: two of the four slices have yet to
    // arrive.
    EXPECT_EQ(viewport.viewportStatus(), "loading");

    // The values now run from 0 to 30, so the centre stays at 15 and only the width grows, to 30.
    fill(0);
    fill(3);
    viewport.notifySlicesLoaded(); // within 100 ms of the first: follows when they have passed
    EXPECT_EQ(host.updates, 1);
    // The held-back repaint comes from a timer, so it needs a wait that lets events run, not a
    // direct check.
    ASSERT_TRUE(waitUntil([&] { return host.updates == 2; }));
    EXPECT_EQ(viewport.voiRange(), VoiRange(15, 30));
    viewport.render();
    QStringList seen;
    for (const QVariantList &s : status)
        seen << s.first().toString();
    // Repeated notifications add no repeated entries. Completing the volume leads to "preRender",
    // and only the render after that gives "rendered".
    EXPECT_EQ(seen, (QStringList{"loading", "preRender", "rendered"}));
    viewport.resize({4, 4}, true);
    EXPECT_EQ(viewport.viewportStatus(), "resize");
}

// Each checked column stands for one case of the blend: transparent, opaque, halfway and not
// covered.
TEST(VolumeViewportTest, volumes_with_opacity_are_composited_over_the_base) {
    // The base is 100 everywhere; the overlay covers its columns 0..2 with 0, 200 and 75.
    const auto base = makeVolume(7, 5, 4, [](int, int, int) { return 100; });
    // Chosen around the opacity points 50 and 100 below: 0 lies under both, 200 over both and 75
    // midway.
    const int overlayValues[] = {0, 200, 75};
    const auto overlay = makeVolume(3, 5, 4, [&](int i, int, int) { return overlayValues[i]; });
    VolumeViewport viewport("v", nullptr, kAxialPlane, Qt::blue);
    viewport.resize({7, 5}, false);
    // The base brings its window along with the volume, while the overlay gets its properties
    // afterwards, addressed by its id "pt".
    viewport.setVolumes({{"ct", base, SlabMode::Composite, 0, kIdentityWindow}, {"pt", overlay}});
    VolumeProperties fused{kIdentityWindow};
    fused.invert = true;
    // Opacity rises linearly from 0 at value 50 to 1 at 100, and holds its end values beyond. It
    // goes by the voxel value, not the inverted grey: 200 is opaque although it is shown as 55.
    fused.opacity = {{50, 0}, {100, 1}};
    viewport.setProperties(fused, "pt");

    const QImage canvas = viewport.render();
    // Reads the red channel of the middle row, which is enough because the picture is grey
    // wherever a volume covers it.
    const auto grey = [&](int x) { return qRed(canvas.pixel(x, 2)); };
    EXPECT_EQ(grey(0), 100);      // opacity 0: the base
    EXPECT_EQ(grey(1), 255 - 200); // opaque: the overlay, inverted
    // The overlay's 75 is inverted to 180 and its opacity is 0.5, so the result is 140, give or
    // take one for rounding.
    EXPECT_NEAR(grey(2), (180 + 100) / 2.0, 1); // half over: 255 - 75 blended with 100
    EXPECT_EQ(grey(5), 100);      // outside the overlay
    // Halving the zoom spreads the 7 x 5 pixels over 14 x 10 mm, so the corner falls off the
    // volumes and shows the background.
    viewport.zoomBy(0.5);
    EXPECT_EQ(viewport.render().pixel(0, 0), QColor(Qt::blue).rgb()); // outside both
}

TEST(VolumeViewportTest, a_plane_image_is_the_slab_centre_resampled_under_an_id_that_carries_its_grid) {
    Host host;
    // value = i + 10 j + 100 k, on 1 mm voxels from (-3, 10, 20).
    const auto volume = makeVolume(8, 6, 10, [](int i, int j, int k) { return i + 10 * j + 100 * k; });
    VolumeViewport coronal(QStringLiteral("coronal"), &host, kCoronalPlane);
    coronal.resize({200, 160}, false);
    coronal.setVolumes({{QStringLiteral("vol:1"), volume}});
    // Fixes the slice explicitly, so that the second viewport further down can be set to the same
    // plane.
    coronal.setSliceIndex(2);
    const QString id = coronal.planeImageId();
    ASSERT_TRUE(isPlaneImageId(id));
    const auto parsed = parsePlaneImageId(id);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first, QStringLiteral("vol:1"));
    // The grid read back from the text must equal the viewport's own, so the id alone is enough to
    // rebuild the plane.
    EXPECT_EQ(parsed->second, *coronal.planeGrid());
    // A coronal plane spans the 8 columns and the 10 slices of the volume, and the size of the
    // canvas plays no part.
    EXPECT_EQ(parsed->second.columns, 8);
    EXPECT_EQ(parsed->second.rows, 10);

    // Pan and zoom keep the id; another slice changes it; another view of the plane finds it.
    coronal.zoomBy(1.7);
    coronal.panBy({13, -7});
    EXPECT_EQ(coronal.planeImageId(), id);
    coronal.scroll(1);
    EXPECT_NE(coronal.planeImageId(), id);
    coronal.scroll(-1);
    VolumeViewport other(QStringLiteral("other"), &host, kCoronalPlane);
    // A different canvas shape gives a different camera scale, which must not find its way into
    // the id.
    other.resize({90, 300}, false);
    other.setVolumes({{QStringLiteral("vol:1"), volume}});
    other.setSliceIndex(2);
    EXPECT_EQ(other.planeImageId(), id);

    // Rows run right (x), columns down (head to feet): pixel (x, y) is voxel (x, j, 9 - y), with
    // j the coronal slice's row of voxels.
    const ImagePtr image = coronal.planeImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->imageId, id);
    EXPECT_EQ(image->columnPixelSpacing, 1);
    EXPECT_TRUE(image->hasPixelSpacing);
    const Vec3 first = parsed->second.origin;
    // Recovers the voxel row from the grid's origin: rows start at y = 10 and are 1 mm apart, so y
    // = 12 gives j = 2.
    const int j = int(std::lround(first[1] - 10));
    // Three corners and one inner pixel. With j = 2, pixel (3, 4) is 3 + 20 + 100 x 5 = 523, found
    // at position 4 x 8 + 3 = 35.
    for (const auto &[x, y] : {std::pair{0, 0}, {7, 0}, {3, 4}, {7, 9}})
        EXPECT_FLOAT_EQ(image->pixels.view().as<float>()[y * 8 + x], float(x + 10 * j + 100 * (9 - y))) << x << "," << y;
    // Image coordinates land on the canvas where their patient points show.
    const QPointF centreOfPixel(3.5, 4.5);
    const QPointF onCanvas = coronal.planeToCanvas().map(centreOfPixel);
    const QPointF expected = coronal.worldToCanvas(parsed->second.toWorld(centreOfPixel));
    EXPECT_NEAR(onCanvas.x(), expected.x(), 1e-9);
    EXPECT_NEAR(onCanvas.y(), expected.y(), 1e-9);
}

TEST(VolumeViewportTest, plane_ids_from_outside_are_refused_unless_they_make_a_sane_grid) {
    PlaneGrid grid;
    grid.origin = {1.23456, -0.00001, 7};
    grid.columns = 5;
    grid.rows = 4;
    // The volume id itself contains the ':' and '?' that separate the parts of a plane id, and
    // must come back whole.
    const auto round = parsePlaneImageId(planeImageId(QStringLiteral("a:b?c"), grid));
    ASSERT_TRUE(round);
    EXPECT_EQ(round->first, QStringLiteral("a:b?c"));
    // Coordinates are kept to four decimals: 1.23456 becomes 1.2346 and -0.00001 becomes 0.
    EXPECT_EQ(round->second.origin, (Vec3{1.2346, 0, 7}));
    // A valid middle part shared by many of the strings below, so that each of them is refused for
    // the one thing it gets wrong.
    const QString ok = QStringLiteral("row=1,0,0&column=0,1,0&spacing=1,1");
    // In order: wrong prefix, origin of two numbers, no size, empty volume id, parallel axes, zero
    // spacing, fractional size, oversized side, not-a-number, and then values that parse but are
    // out of bounds. A spacing of 1e308 is finite, yet a few pixels of it overflow a double.
    for (const QString &bad : {QStringLiteral("wadouri:x?origin=0,0,0&%1&size=4,4").arg(ok),
                               QStringLiteral("volumePlane:v?origin=0,0&%1&size=4,4").arg(ok),
                               QStringLiteral("volumePlane:v?origin=0,0,0&%1").arg(ok),
                               QStringLiteral("volumePlane:?origin=0,0,0&%1&size=4,4").arg(ok),
                               QStringLiteral("volumePlane:v?origin=0,0,0&row=1,0,0&column=1,0,0&spacing=1,1&size=4,4"),
                               QStringLiteral("volumePlane:v?origin=0,0,0&row=1,0,0&column=0,1,0&spacing=0,1&size=4,4"),
                               QStringLiteral("volumePlane:v?origin=0,0,0&%1&size=4.5,4").arg(ok),
                               QStringLiteral("volumePlane:v?origin=0,0,0&%1&size=100000,4").arg(ok),
                               QStringLiteral("volumePlane:v?origin=nan,0,0&%1&size=4,4").arg(ok),
                               // Outside input that would put a camera at infinity or ask for gigabytes.
                               QStringLiteral("volumePlane:v?origin=0,0,0&row=1,0,0&column=0,1,0&spacing=1e308,1e308&size=5,5"),
                               QStringLiteral("volumePlane:v?origin=0,0,0&row=1000,0,0&column=0,1,0&spacing=1,1&size=5,5"),
                               QStringLiteral("volumePlane:v?origin=1e7,0,0&%1&size=5,5").arg(ok),
                               QStringLiteral("volumePlane:v?origin=0,0,0&%1&size=4097,4097").arg(ok)})
        EXPECT_FALSE(parsePlaneImageId(bad)) << bad.toStdString();
}

TEST(VolumeViewportTest, a_plane_found_again_from_its_id_keeps_its_id_and_shows_the_slab_centre) {
    Host host;
    const auto volume = makeVolume(12, 10, 8, [](int i, int j, int k) { return i + 10 * j + 100 * k; });
    VolumeViewport drawn(QStringLiteral("drawn"), &host, kCoronalPlane);
    drawn.resize({200, 160}, false);
    drawn.setVolumes({{QStringLiteral("vol:2"), volume}});
    // An oblique plane, as the crosshairs turn it: its rounded id gives a slightly other camera.
    const double a = 0.3;
    // Turns the normal by 0.3 radians about z, to roughly (0.2955, -0.9553, 0), so the id cannot
    // hold the directions exactly.
    drawn.setOrientation({std::sin(a), -std::cos(a), 0}, {0, 0, 1});
    const QString id = drawn.planeImageId();
    ASSERT_TRUE(isPlaneImageId(id));
    Annotation mark;
    mark.toolName = QStringLiteral("Length");
    mark.referencedImageId = id;
    mark.points = {{1, 1}, {3, 3}};
    // The state is shared by the whole process, so the uid is kept to remove the mark at the end.
    // Left behind, it would be seen by later tests.
    const QString uid = AnnotationState::shared().add(mark)->uid;

    // A jump builds the camera from the stored grid: the same plane, the same id.
    const PlaneGrid grid = parsePlaneImageId(id)->second;
    VolumeViewport found(QStringLiteral("found"), &host, kCoronalPlane);
    found.resize({90, 300}, false);
    found.setVolumes({{QStringLiteral("vol:2"), volume}});
    // Starts from the viewport's own camera, so that only the plane changes and its other settings
    // are kept.
    VolumeCamera c = found.camera();
    // The order of the factors matters. For a straight coronal grid, column (0, 0, -1) x row (1,
    // 0, 0) gives (0, -1, 0), and swapping them would look from behind.
    c.viewPlaneNormal = cross(grid.column, grid.row);
    // Grid columns run down the picture, so up is their opposite.
    c.viewUp = scale(grid.column, -1);
    c.focalPoint = grid.centre();
    found.setCamera(c);
    EXPECT_EQ(found.planeImageId(), id);
    // Annotations are looked up by the id's text, so even a last-digit difference would lose the
    // mark.
    EXPECT_EQ(AnnotationState::shared().forImage(found.planeImageId()).size(), 1);

    // The picture is the slab's centre wherever the focal point lies in the slab.
    drawn.setSliceIndex(drawn.currentSliceIndex());
    const QImage atCentre = drawn.render();
    VolumeCamera shifted = drawn.camera();
    // A shift of 0.3 mm along the normal stays within the slab, so neither the id nor a single
    // pixel may change.
    shifted.focalPoint = add(shifted.focalPoint, scale(shifted.viewPlaneNormal, 0.3));
    drawn.setCamera(shifted);
    EXPECT_EQ(drawn.planeImageId(), id);
    EXPECT_EQ(drawn.render(), atCentre);
    AnnotationState::shared().remove(uid);
}

// Checks that a figure taken from a half-filled plane is not kept, and that completing the volume
// prompts a new measurement.
TEST(VolumeViewportTest, statistics_measured_while_the_volume_fills_are_measured_again_once_it_is_whole) {
    Host host;
    const VoxelValue value = [](int, int, int) { return 40; };
    // Slices 0..3 are filled and 4..7 are not, so the coronal picture has data in its lower half
    // only.
    const auto volume = makeVolume(16, 16, 8, value, SampleType::Int16, 4);
    VolumeViewport coronal(QStringLiteral("coronal"), &host, kCoronalPlane);
    coronal.resize({160, 160}, false);
    coronal.setVolumes({{QStringLiteral("vol:3"), volume}});
    const ImagePtr partial = coronal.planeImage();
    ASSERT_TRUE(partial);
    EXPECT_TRUE(partial->incomplete);

    const std::unique_ptr<Tool> made = annotationToolFactory(QStringLiteral("EllipticalROI"))();
    // A borrowed pointer: made owns the tool and has to outlive every use of it.
    auto *tool = dynamic_cast<AnnotationTool *>(made.get());
    ASSERT_TRUE(tool);
    Annotation ellipse;
    ellipse.toolName = QStringLiteral("EllipticalROI");
    ellipse.referencedImageId = coronal.planeImageId();
    // The ellipse spans image rows 1 to 7 and so straddles the border between the empty upper rows
    // and the filled lower ones.
    ellipse.points = {{2, 1}, {14, 7}};
    const AnnotationPtr a = AnnotationState::shared().add(ellipse);
    EXPECT_LT(tool->statisticsFor(*a, *partial).value("mean").toDouble(), 40); // half the slices read as -1024
    // The result is returned to the caller but not stored with the annotation while the image is
    // incomplete.
    EXPECT_TRUE(a->statistics.isEmpty());

    // Connected after the annotation was added and first measured, so that only the signal caused
    // by the completed volume is counted.
    QSignalSpy modified(&AnnotationState::shared(), &AnnotationState::annotationModified);
    for (int k = 4; k < 8; ++k) {
        PixelBuffer b(SampleType::Int16, 16, 16, 1);
        std::fill(b.as<qint16>(), b.as<qint16>() + 256, qint16(40 + 1024));
        volume->setSlice(k, b.view(), 1, -1024);
    }
    coronal.notifySlicesLoaded();
    EXPECT_EQ(modified.size(), 1);
    // Asks for the image again, as the one obtained earlier belongs to the half-filled volume.
    const ImagePtr whole = coronal.planeImage();
    EXPECT_FALSE(whole->incomplete);
    EXPECT_DOUBLE_EQ(tool->statisticsFor(*a, *whole).value("mean").toDouble(), 40);
    // Stored statistics are keyed by image id, and now that the image is whole they are kept.
    EXPECT_TRUE(a->statistics.contains(whole->imageId));
    AnnotationState::shared().remove(a->uid);
}

TEST(VolumeViewportTest, a_plane_of_a_volume_with_extreme_spacing_stays_within_the_largest_image) {
    Host host;
    // The coronal plane is 640 mm wide and only 0.04 mm high. Sampled at the fine 0.005 mm both
    // ways, it would need 128000 columns.
    auto volume = std::make_shared<Volume>(VolumeGeometry(64, 64, 8, {0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 0.005}),
                                           VolumeStorage{SampleType::Int16, 1, 0});
    VolumeViewport coronal(QStringLiteral("coronal"), &host, kCoronalPlane);
    coronal.resize({100, 100}, false);
    coronal.setVolumes({{QStringLiteral("vol:4"), volume}});
    const auto parsed = parsePlaneImageId(coronal.planeImageId());
    ASSERT_TRUE(parsed);
    EXPECT_LE(parsed->second.columns, kMaxPlaneSide);
    EXPECT_LE(parsed->second.rows, kMaxPlaneSide);
    // Limiting the grid must still leave a plane that yields an image, here even with no slice
    // filled.
    EXPECT_TRUE(coronal.planeImage());
}

#include "volume_viewport_test.moc"
