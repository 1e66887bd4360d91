// StackViewportService over the real store: automatic filling, the status memory, read-outs.
#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/StackViewportService.h"
#include "imaging/ViewportGridService.h"
#include "store/DicomStore.h"
#include "toolkit/loading/ImageCache.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tavorin;
using namespace tavorin::test;

namespace {

// Works on the shared services. A test stores its series, then refreshes the display sets before
// it looks for them, and only then gives a viewport its host.
class StackViewportServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        blockOn(ImagingEngineService::shared().init());
        blockOn(ViewportGridService::shared().init());
        blockOn(DicomStore::shared().init());
    }

    // A series of one instance with `frames` frames.
    static void store(const QByteArray &series, int frames = 1) {
        DicomFixture f;
        f.set(0x0020, 0x000E, series).set(0x0008, 0x0018, series + ".1").set(0x0020, 0x0011, series.right(1));
        // Rows run towards the patient's left and columns towards the back, an axial slice; the
        // markers expected in the rotation test follow from this.
        f.set(0x0020, 0x0037, "1\\0\\0\\0\\1\\0");
        if (frames > 1)
            f.frames(QByteArray::number(frames), frames);
        blockOn(DicomStore::shared().addDicomBinary(f.bytes()));
    }

    static StackViewportService &service() { return StackViewportService::shared(); }
    static ViewportItemPtr item(const QString &id) { return ViewportGridService::shared().getViewport(id); }
    static QString shown(const QString &id) {
        const DisplaySet *set = item(id)->displaySet();
        return set ? set->id : QString();
    }
    // The cast is unchecked, so the id must belong to a stack viewport. The result is null while
    // there is no engine viewport, and loading a series can replace that viewport, so the tests
    // fetch the pointer again after a load.
    static toolkit::StackViewport *stack(const QString &id) {
        return static_cast<StackViewportItem *>(item(id).get())->stackViewport();
    }

    QWidget hosts[4];
};

TEST_F(StackViewportServiceTest, a_growing_grid_fills_its_new_viewports_with_the_next_series) {
    store("1.2.3.1");
    store("1.2.3.2");
    store("1.2.3.3");
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    ViewportGridService &grid = ViewportGridService::shared();
    // No series is named here: giving the viewport its element makes the service fill it, and the
    // load goes on afterwards, hence the wait.
    service().useViewportElement(item("default-1-1"), &hosts[0]);
    ASSERT_TRUE(waitUntil([&] { return stack("default-1-1") && stack("default-1-1")->currentImage(); }));
    EXPECT_EQ(shown("default-1-1"), "1.2.3.1");

    grid.updateGrid({2, 2});
    const QStringList ids{"default-1-1", "default-1-2", "default-2-1", "default-2-2"};
    for (int i = 1; i < 4; ++i) // the views of the new grid mount in row order
        service().useViewportElement(item(ids[i]), &hosts[i]);
    // default-2-1 is the last viewport to get an image: three series fill three of the four cells,
    // and the fourth stays without a series and without an engine viewport.
    ASSERT_TRUE(waitUntil([&] { return stack("default-2-1") && stack("default-2-1")->currentImage(); }));
    EXPECT_EQ(shown("default-1-1"), "1.2.3.1");
    EXPECT_EQ(shown("default-1-2"), "1.2.3.2");
    EXPECT_EQ(shown("default-2-1"), "1.2.3.3");
    EXPECT_EQ(shown("default-2-2"), "");
    EXPECT_FALSE(item("default-2-2")->hasEngineViewport());
}

TEST_F(StackViewportServiceTest, a_series_dropped_away_and_back_returns_as_it_was_left) {
    store("1.2.3.1", 20);
    store("1.2.3.2");
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    const ViewportItemPtr viewport = item("default-1-1");
    // The host is set directly and the test loads each series itself. Without a host, loadViewport
    // throws, as the last check shows with default-3-3.
    viewport->element = &hosts[0];
    const SeriesPtr a = DisplaySetService::shared().getDisplaySetWidthId("1.2.3.1");
    const SeriesPtr b = DisplaySetService::shared().getDisplaySetWidthId("1.2.3.2");

    QObject view;
    ObservableValue *zoom = service().useViewportZoom(viewport, &view);
    EXPECT_EQ(zoom->as<int>(), 100);
    blockOn(service().loadViewport(viewport, a));
    blockOn(stack("default-1-1")->setImageIdIndex(16));
    // The read-out is screen pixels per image pixel: fitted to the host, then twice that.
    const int fitted = zoom->as<int>();
    EXPECT_EQ(fitted, zoomPercent(*stack("default-1-1")->pixelRatio()));
    stack("default-1-1")->zoomBy(2);
    service().invertViewport(viewport);
    EXPECT_EQ(zoom->as<int>(), 2 * fitted);

    // B has no remembered status, so it opens at its first image and not inverted, although the
    // same viewport just showed A inverted at 16. A then takes its index, zoom, inversion and
    // white surround from what was kept for it.
    blockOn(service().loadViewport(viewport, b));
    EXPECT_EQ(stack("default-1-1")->currentImageIdIndex(), 0);
    EXPECT_FALSE(stack("default-1-1")->properties().invert);
    blockOn(service().loadViewport(viewport, a));
    toolkit::StackViewport *again = stack("default-1-1");
    EXPECT_EQ(again->currentImageIdIndex(), 16);
    EXPECT_EQ(again->camera().zoom, 2);
    EXPECT_TRUE(again->properties().invert);
    EXPECT_EQ(again->background(), QColor(Qt::white));
    EXPECT_EQ(zoom->as<int>(), 2 * fitted); // the read-out follows the new engine viewport

    // The same series in another viewport has a status of its own.
    EXPECT_FALSE(service().getViewportStatusCache("default-1-2", "1.2.3.1").currentImageId);
    ViewportItemPtr noElement = item("default-3-3");
    EXPECT_THROW(blockOn(service().loadViewport(noElement, a)), ViewportServiceError);
}

TEST_F(StackViewportServiceTest, a_series_scrolled_before_its_first_image_returns_keeps_its_display) {
    store("1.2.4.1", 20);
    store("1.2.4.2");
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    const ViewportItemPtr viewport = item("default-1-1");
    viewport->element = &hosts[0];
    const SeriesPtr a = DisplaySetService::shared().getDisplaySetWidthId("1.2.4.1");
    const SeriesPtr b = DisplaySetService::shared().getDisplaySetWidthId("1.2.4.2");
    blockOn(service().loadViewport(viewport, a));
    blockOn(stack("default-1-1")->setImageIdIndex(16));
    service().invertViewport(viewport);
    blockOn(service().loadViewport(viewport, b));
    // With the cache empty, A's image has to be loaded again, which leaves a gap between the start
    // of loadViewport and its first image.
    toolkit::ImageCache::shared().purge();

    // The wheel turns before image 16 of A is back: the scroll wins, A keeps its inversion.
    QCoro::Task<> reopening = service().loadViewport(viewport, a);
    // A QCoro task runs at once up to its first wait, so A's viewport is there to be scrolled
    // before the task is awaited. The scroll counts from the remembered index: 16 + 1 = 17.
    stack("default-1-1")->scroll(1);
    blockOn(std::move(reopening));
    toolkit::StackViewport *again = stack("default-1-1");
    // Image 16, whose load was on its way, may show before 17 does: the scroll's image comes after.
    ASSERT_TRUE(waitUntil([&] { return again->currentImageIdIndex() == 17; }));
    EXPECT_TRUE(again->properties().invert);
    EXPECT_EQ(again->background(), QColor(Qt::white));

    // Inverted back while the first image is still on its way: the surround follows that.
    blockOn(service().loadViewport(viewport, b));
    toolkit::ImageCache::shared().purge();
    QCoro::Task<> third = service().loadViewport(viewport, a);
    stack("default-1-1")->scroll(1);
    blockOn(std::move(third));
    // A was left inverted, so this toggle turns inversion off; the surround must go back to black
    // with it once the image shows.
    service().invertViewport(viewport);
    toolkit::StackViewport *last = stack("default-1-1");
    ASSERT_TRUE(waitUntil([&] { return last->currentImage() != nullptr; }));
    EXPECT_FALSE(last->properties().invert);
    EXPECT_EQ(last->background(), QColor(Qt::black));
}

TEST_F(StackViewportServiceTest, rotation_and_markers_follow_the_camera) {
    store("1.2.3.1");
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    const ViewportItemPtr viewport = item("default-1-1");
    viewport->element = &hosts[0];
    QObject view;
    ObservableValue *markers = service().useViewportOrientationMarkers(viewport, &view);
    blockOn(service().loadViewport(viewport, DisplaySetService::shared().getDisplaySetWidthId("1.2.3.1")));
    service().rotateViewport(viewport, 90);
    ASSERT_FALSE(markers->isNone());
    // The markers are listed as top, left, right, bottom. Unrotated they are A, R, L, P; a
    // clockwise quarter turn takes left to top, top to right, right to bottom and bottom to left,
    // which gives R, P, A, L.
    EXPECT_EQ(markers->as<OrientationMarkers>(), (OrientationMarkers{"R", "P", "A", "L"}));
    for (int i = 0; i < 3; ++i)
        service().rotateViewport(viewport, 90);
    // Four quarter turns must read 0, not 360.
    EXPECT_EQ(stack("default-1-1")->camera().rotation, 0);
    EXPECT_EQ(markers->as<OrientationMarkers>(), (OrientationMarkers{"A", "R", "L", "P"}));
}

// Red, green and blue bars whose samples run from 0 to 2^32 - 1: the window spans them all.
TEST_F(StackViewportServiceTest, the_window_read_out_of_a_32_bit_rgb_frame_spans_its_values) {
    // pydicom's test files must be installed at this path; without the file the test fails here.
    QFile file(QStringLiteral("/usr/lib/python3/dist-packages/pydicom/data/test_files/SC_rgb_rle_32bit.dcm"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    blockOn(DicomStore::shared().addDicomBinary(file.readAll()));
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    const ViewportItemPtr viewport = item("default-1-1");
    viewport->element = &hosts[0];
    QObject view;
    ObservableValue *window = service().useWindowLevel(viewport, &view);
    blockOn(service().loadViewport(
        viewport, DisplaySetService::shared().getDisplaySetWidthId("1.2.826.0.1.3680043.8.498.16157229083793556332623330502397121062")));
    ASSERT_TRUE(waitUntil([&] { return !window->isNone(); }));
    EXPECT_EQ(window->as<WindowLevelInfo>(), (WindowLevelInfo{4294967295, 2147483648}));
}

TEST(WindowReadoutTest, whole_numbers_halves_up_within_64_bits) {
    const struct {
        double lower, upper;
        std::optional<WindowLevelInfo> expected;
    } cases[] = {
        {-160, 239, WindowLevelInfo{400, 40}},
        {0, 4294967294, WindowLevelInfo{4294967295, 2147483648}},
        {-2147483648.0, 2147483646, WindowLevelInfo{4294967295, 0}},
        {-1e30, 1e30, WindowLevelInfo{std::numeric_limits<qint64>::max() - 1023, 1}}, // stops at the limit
        {std::nan(""), 10, std::nullopt},
        {0, std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(windowLevelOf(c.lower, c.upper), c.expected) << c.lower << " " << c.upper;
}

TEST(OrientationMarkersTest, markers_follow_flips_and_rotations) {
    const std::array<double, 3> row{1, 0, 0}, column{0, 1, 0};
    const auto camera = [](double rotation, bool h, bool v) {
        toolkit::Camera c;
        c.rotation = rotation;
        c.flipHorizontal = h;
        c.flipVertical = v;
        return c;
    };
    // -270 and 90 are the same turn. A horizontal flip swaps left and right, a vertical one top
    // and bottom, and 180 degrees swaps both pairs. At 45 degrees the unrotated markers stay.
    const struct {
        toolkit::Camera camera;
        OrientationMarkers expected;
    } cases[] = {
        {camera(0, false, false), {"A", "R", "L", "P"}},   {camera(90, false, false), {"R", "P", "A", "L"}},
        {camera(-270, false, false), {"R", "P", "A", "L"}}, {camera(270, false, false), {"L", "A", "P", "R"}},
        {camera(180, false, false), {"P", "L", "R", "A"}},  {camera(0, true, false), {"A", "L", "R", "P"}},
        {camera(0, false, true), {"P", "R", "L", "A"}},     {camera(45, false, false), {"A", "R", "L", "P"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stackOrientationMarkers(row, column, c.camera), c.expected) << c.camera.rotation;
    // Letters come in falling order of the components' size, and a zero adds none. For (-0.2, 0.9,
    // -0.4), y is largest and positive, P; then z, negative, F; then x, negative, R. In a tie x
    // comes before y.
    EXPECT_EQ(orientationString({0.7071, 0.7071, 0}), "LP");
    EXPECT_EQ(orientationString({-0.2, 0.9, -0.4}), "PFR");
    EXPECT_EQ(invertOrientationString("LPH"), "RAF");
    EXPECT_EQ(zoomPercent(1.125), 113); // halves go up
}

} // namespace
