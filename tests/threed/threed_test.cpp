// The 3D mode over the phantom's CT (64 x 64, 24 slices): the presets as data and as pictures,
// the camera (turning, the orientation marker), and the mode as the viewer runs it: entering,
// choosing a preset, dragging, reset, leaving and coming back, a measurement jump.
#include "analytics/AnalyticsService.h"
#include "app/Async.h"
#include "app/Errors.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/StackViewportService.h"
#include "imaging/ThreeDViewportService.h"
#include "imaging/ViewportGridService.h"
#include "store/DicomStore.h"
#include "support/TestSupport.h"
#include "toolkit/rendering/RenderingPresets.h"
#include "toolkit/rendering/ThreeDViewport.h"
#include "toolkit/tools/ToolGroup.h"
#include "toolkit/volume/VolumeCache.h"
#include "toolservices/ToolGroupService.h"
#include "app/Profile.h"
#include "ui/TourService.h"
#include "ui/series/SeriesPanel.h"
#include "ui/viewing/StackView.h"
#include "ui/viewing/VolumeView.h"

#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QDropEvent>
#include <QApplication>
#include <QProcess>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QLineF>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <vector>


using namespace tavorin;
using namespace tavorin::test;

namespace {

const QStringList kPresetOrder = {
    "CT-AAA", "CT-AAA2", "CT-Bone", "CT-Bones", "CT-Cardiac", "CT-Cardiac2", "CT-Cardiac3",
    "CT-Chest-Contrast-Enhanced", "CT-Chest-Vessels", "CT-Coronary-Arteries", "CT-Coronary-Arteries-2",
    "CT-Coronary-Arteries-3", "CT-Cropped-Volume-Bone", "CT-Fat", "CT-Liver-Vasculature", "CT-Lung", "CT-MIP",
    "CT-Muscle", "CT-Pulmonary-Arteries", "CT-Soft-Tissue", "CT-Air", "MR-Angio", "MR-Default", "MR-MIP",
    "MR-T2-Brain", "DTI-FA-Brain"};

class ThreeDTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (QString why; !toolkit::ThreeDViewport::canRender(&why))
            GTEST_SKIP() << why.toStdString();
        blockOn(ImagingEngineService::shared().init());
        blockOn(ViewportGridService::shared().init());
        blockOn(ToolGroupService::shared().init());
        blockOn(DicomStore::shared().init());
        storePhantom({"--ct-size", "64", "--ct-slices", "24", "--pt-size", "32", "--pt-slices", "12"});
        blockOn(DisplaySetService::shared().refreshDataAndWait());
        for (const SeriesPtr &s : DisplaySetService::shared().allSeriesDisplaySets())
            (s->Modality == "CT" ? ct : pt) = s;
        ASSERT_TRUE(ct && pt);
    }

    void TearDown() override {
        grid.reset();
        ViewportGridService::shared().setModel(ViewportMode::Default);
    }

    static void storePhantom(const QStringList &options) {
        ASSERT_TRUE(test::storePhantom(QStringLiteral(TAVORIN_PHANTOM), options));
    }

    // The CT's whole volume in a 3D viewport of its own, off screen.
    std::unique_ptr<toolkit::ThreeDViewport> offscreenViewport(QSize size = {160, 160}) {
        auto volume = blockOn(toolkit::VolumeCache::shared().createAndCacheVolume(ct->volumeId(), ct->imageIdList));
        volume->load();
        EXPECT_TRUE(blockOn(volume->whenLoaded()));
        auto viewport = std::make_unique<toolkit::ThreeDViewport>(QStringLiteral("offscreen"), nullptr);
        viewport->resize(size, false);
        viewport->setVolumes({{ct->volumeId(), volume->volume(), toolkit::SlabMode::Composite, 0, std::nullopt}});
        return viewport;
    }

    // The CT in the default viewport, selected; the grid on screen.
    void showCtInDefaultMode() {
        grid = std::make_unique<StackGrid>();
        grid->resize(500, 500);
        grid->show();
        const ViewportItemPtr first = ViewportGridService::shared().getViewport("default-1-1");
        ASSERT_TRUE(waitUntil([&] { return first->element != nullptr; }, 5000));
        blockOn(StackViewportService::shared().loadViewport(first, ct));
        ViewportGridService::shared().selectViewport(first);
    }

    // Switches to 3D and waits for the picture of the whole volume.
    void enterThreeD() {
        ViewportGridService::shared().setModel(ViewportMode::ThreeD);
        ASSERT_TRUE(waitUntil([&] {
            const auto *v = viewport();
            return view() && v && v->viewportStatus() == "rendered" && !view()->canvas()->loading->as<bool>();
        }, 20000));
    }

    VolumeView *view() const { return grid ? grid->findChild<VolumeView *>("threeD-1-1") : nullptr; }
    static ViewportItemPtr item() { return ViewportGridService::shared().getViewport("threeD-1-1"); }
    static toolkit::ThreeDViewport *viewport() { return ThreeDViewportService::threeDViewportOf(item()); }

    // Whether the preset's opacity is above 0 anywhere on the whole values from low to high.
    static bool showsAnyOf(const toolkit::PresetFunctions &f, int low, int high) {
        for (int v = low; v <= high; ++v) {
            const auto &o = f.opacities;
            double opacity = v <= o.front().value ? o.front().opacity : o.back().opacity;
            for (std::size_t n = 1; n < o.size(); ++n)
                if (v >= o[n - 1].value && v <= o[n].value && o[n].value > o[n - 1].value)
                    opacity = o[n - 1].opacity + (o[n].opacity - o[n - 1].opacity) * (v - o[n - 1].value) / (o[n].value - o[n - 1].value);
            if (opacity > 0)
                return true;
        }
        return false;
    }

    // The pixels that are not background.
    static std::vector<bool> silhouette(const QImage &picture) {
        std::vector<bool> mask;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                mask.push_back(qGray(picture.pixel(x, y)) > 8);
        return mask;
    }

    SeriesPtr ct, pt;
    std::unique_ptr<StackGrid> grid;
};

TEST_F(ThreeDTest, the_presets_are_the_26_names_in_order_and_ct_aaa_holds_its_table) {
    QStringList names;
    for (const toolkit::RenderingPreset &p : toolkit::renderingPresets())
        names << p.name;
    EXPECT_EQ(names, kPresetOrder);
    const auto aaa = toolkit::findRenderingPreset("CT-AAA");
    ASSERT_TRUE(aaa);
    EXPECT_EQ(aaa->gradientOpacity, "4 0 1 255 1");
    EXPECT_EQ(aaa->scalarOpacity, "12 -3024 0 143.556 0 166.222 0.686275 214.389 0.696078 419.736 0.833333 3071 0.803922");
    EXPECT_EQ(aaa->colorTransfer, "24 -3024 0 0 0 143.556 0.615686 0.356863 0.184314 166.222 0.882353 0.603922 0.290196 "
                                  "214.389 1 1 1 419.736 1 0.937033 0.954531 3071 0.827451 0.658824 1");
    EXPECT_EQ(aaa->ambient, "0.1");
    EXPECT_EQ(aaa->diffuse, "0.9");
    EXPECT_EQ(aaa->specular, "0.2");
    EXPECT_EQ(aaa->specularPower, "10");
    EXPECT_EQ(aaa->shade, "1");
    EXPECT_EQ(aaa->interpolation, "1");
    // Every entry reads whole; the lighting groups are as listed.
    for (const toolkit::RenderingPreset &p : toolkit::renderingPresets()) {
        const auto f = toolkit::presetFunctions(p);
        ASSERT_TRUE(f) << p.name.toStdString();
        EXPECT_FALSE(f->colours.empty());
        EXPECT_GE(f->opacities.size(), 2u) << p.name.toStdString();
    }
    const auto bones = toolkit::presetFunctions(*toolkit::findRenderingPreset("CT-Soft-Tissue"));
    EXPECT_EQ(std::tuple(bones->ambient, bones->diffuse, bones->specular, bones->specularPower, bones->shade),
              std::tuple(0.2, 1.0, 0.0, 1.0, false));
    const auto brain = toolkit::presetFunctions(*toolkit::findRenderingPreset("MR-T2-Brain"));
    EXPECT_EQ(std::tuple(brain->ambient, brain->specular, brain->specularPower), std::tuple(0.3, 0.5, 40.0));
    // A malformed field is refused whole, not read half.
    toolkit::RenderingPreset broken = *aaa;
    broken.scalarOpacity = "12 -3024 0 143.556";
    EXPECT_FALSE(toolkit::presetFunctions(broken));
    EXPECT_FALSE(toolkit::findRenderingPreset("CT-Nothing"));
}

TEST_F(ThreeDTest, every_preset_renders_the_ct_to_a_picture_of_its_own) {
    const auto viewport = offscreenViewport();
    std::map<QByteArray, QString> seen;
    for (const QString &name : kPresetOrder) {
        ASSERT_TRUE(viewport->setPreset(name)) << name.toStdString();
        const QImage picture = viewport->render();
        EXPECT_EQ(viewport->preset(), name);
        // Not blank (some pixels lit), unless the preset makes every value the CT holds transparent
        // (the fractional anisotropy preset looks only between 0 and 1).
        bool lit = false;
        for (int y = 0; y < picture.height() && !lit; ++y)
            for (int x = 0; x < picture.width() && !lit; ++x)
                lit = picture.pixel(x, y) != qRgb(0, 0, 0);
        EXPECT_EQ(lit, showsAnyOf(*toolkit::presetFunctions(*toolkit::findRenderingPreset(name)), -1000, 900))
            << name.toStdString();
        const QByteArray bytes(reinterpret_cast<const char *>(picture.constBits()), picture.sizeInBytes());
        const auto [where, fresh] = seen.emplace(bytes, name);
        EXPECT_TRUE(fresh) << name.toStdString() << " draws the same picture as " << where->second.toStdString();
    }
    // A name not in the list changes nothing.
    const QImage before = viewport->render();
    EXPECT_FALSE(viewport->setPreset("CT-Nothing"));
    EXPECT_EQ(viewport->preset(), "DTI-FA-Brain");
    EXPECT_EQ(viewport->render(), before);
}

TEST_F(ThreeDTest, turning_half_way_round_mirrors_the_silhouette_and_the_marker_shows_the_back) {
    const auto viewport = offscreenViewport();
    ASSERT_TRUE(viewport->setPreset("CT-Bone"));
    EXPECT_EQ(toolkit::frontOrientationLetter(viewport->camera()), "A"); // the patient seen from the front
    const QImage front = viewport->render();
    viewport->rotateBy(180, 0);
    EXPECT_EQ(toolkit::frontOrientationLetter(viewport->camera()), "P");
    const QImage back = viewport->render();
    const std::vector<bool> a = silhouette(front), b = silhouette(back.mirrored(true, false));
    int lit = 0, differ = 0;
    for (std::size_t n = 0; n < a.size(); ++n) {
        lit += a[n];
        differ += a[n] != b[n];
    }
    EXPECT_GT(lit, int(a.size() / 50));
    // The outline's edge pixels may fall either way.
    EXPECT_LT(differ, lit / 25) << differ << " of " << lit << " pixels differ";
    // A quarter turn more (the camera moving to the screen's right) shows the patient's right
    // side, and looking down by 90 degrees the top of the head.
    viewport->rotateBy(90, 0);
    EXPECT_EQ(toolkit::frontOrientationLetter(viewport->camera()), "R");
    viewport->rotateBy(0, 90);
    EXPECT_EQ(toolkit::frontOrientationLetter(viewport->camera()), "S");
}

// 64 mm of air with a bone ball of radius 8 mm at patient left, anterior, superior.
template <typename T>
std::shared_ptr<toolkit::Volume> ballVolume(int size, int slices, toolkit::SampleType type) {
    const toolkit::Vec3 ball{14, -14, 14};
    const double h = (size - 1) / 2.0;
    auto v = std::make_shared<toolkit::Volume>(
        toolkit::VolumeGeometry(size, size, slices, {-h, -h, -h}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}), toolkit::VolumeStorage{type, 1, 0});
    std::vector<T> pixels(std::size_t(size) * size);
    for (int k = 0; k < slices; ++k) {
        for (int j = 0; j < size; ++j)
            for (int i = 0; i < size; ++i) {
                const toolkit::Vec3 d = toolkit::sub({i - h, j - h, k - h}, ball);
                pixels[std::size_t(j) * size + i] = T(toolkit::dot(d, d) < 64 ? 700 : -1000);
            }
        v->setSlice(k, {type, size, size, 1, reinterpret_cast<const std::uint8_t *>(pixels.data())}, 1, 0);
    }
    return v;
}

std::unique_ptr<toolkit::ThreeDViewport> ballViewport(std::shared_ptr<toolkit::Volume> volume) {
    auto v = std::make_unique<toolkit::ThreeDViewport>(QStringLiteral("ball"), nullptr);
    v->resize({200, 200}, false);
    v->setVolumes({{QStringLiteral("ball"), std::move(volume), toolkit::SlabMode::Composite, 0, std::nullopt}});
    EXPECT_TRUE(v->setPreset(QStringLiteral("CT-AAA"))); // bone only
    return v;
}

// The centre of the lit pixels; none when nothing is lit.
std::optional<QPointF> litCentre(const QImage &picture) {
    double x = 0, y = 0;
    int n = 0;
    for (int r = 0; r < picture.height(); ++r)
        for (int c = 0; c < picture.width(); ++c)
            if (qGray(picture.pixel(c, r)) > 8) {
                x += c + 0.5;
                y += r + 0.5;
                ++n;
            }
    return n ? std::optional(QPointF(x / n, y / n)) : std::nullopt;
}

TEST_F(ThreeDTest, the_ball_is_drawn_where_the_camera_puts_it) {
    struct Case {
        const char *name;
        std::function<void(toolkit::ThreeDViewport &)> act;
        QPointF expected; // where the ball's centre is drawn, canvas pixels
    };
    // From the front the ball is drawn right (patient left) and up (superior), about (144, 56).
    const std::vector<Case> cases = {
        {"front", [](toolkit::ThreeDViewport &) {}, {144, 56}},
        {"rolled 90 degrees clockwise", [](toolkit::ThreeDViewport &v) { v.roll(90); }, {144, 144}},
        // A flip shows the back: the patient's left on the screen's left; pan still follows the pointer.
        {"flipped, then panned 30 px right", [](toolkit::ThreeDViewport &v) { v.setFlips(true, false); v.panBy({30, 0}); }, {86, 56}},
        {"flipped top to bottom", [](toolkit::ThreeDViewport &v) { v.setFlips(false, true); }, {144, 144}},
        // Zoomed out, the focal point far off the volume, then a quarter turn about it.
        {"panned far and turned", [](toolkit::ThreeDViewport &v) { v.zoomBy(0.1); v.panBy({100, 0}); v.rotateBy(90, 0); }, {96, 96}},
    };
    for (const Case &c : cases) {
        auto v = ballViewport(ballVolume<qint16>(64, 64, toolkit::SampleType::Int16));
        c.act(*v);
        const std::optional<QPointF> centre = litCentre(v->render());
        ASSERT_TRUE(centre) << c.name << ": nothing drawn";
        EXPECT_LT(QLineF(*centre, c.expected).length(), 6) << c.name << ": drawn at " << centre->x() << ", " << centre->y();
    }
}

TEST_F(ThreeDTest, thin_floating_point_volumes_render_and_a_single_plane_is_refused) {
    // Large enough to be mapped by themselves: a read past the voxels (the renderer's gradients on
    // floating-point data reach three voxels beyond the ends) would fault.
    for (const int slices : {1, 2, 3}) {
        const auto volume = ballVolume<float>(1024, slices, toolkit::SampleType::Float32);
        EXPECT_EQ(toolkit::ThreeDViewport::canRenderVolume(*volume), slices >= 2);
        auto v = ballViewport(volume);
        v->resize({64, 64}, false);
        EXPECT_EQ(v->render().size(), QSize(64, 64));
    }
}

TEST_F(ThreeDTest, entering_renders_the_selected_series_from_the_front_on_black_with_ct_aaa) {
    showCtInDefaultMode();
    enterThreeD();
    toolkit::ThreeDViewport *v = viewport();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->volumes().front().volumeId, ct->volumeId());
    EXPECT_EQ(v->preset(), "CT-AAA");
    EXPECT_EQ(v->camera().viewPlaneNormal, (toolkit::Vec3{0, -1, 0}));
    EXPECT_EQ(v->background(), QColor(Qt::black));
    const QImage picture = v->render();
    EXPECT_EQ(picture.pixelColor(picture.width() - 2, picture.height() - 2), QColor(Qt::black));
    // The preset list: 26 entries from "CT-AAA", opened by the corner button.
    CornerChooser *presets = view()->presetChooser();
    ASSERT_TRUE(presets);
    EXPECT_EQ(presets->button()->objectName(), "tour-presets");
    presets->button()->click();
    EXPECT_TRUE(presets->list()->isVisible());
    const QList<QPushButton *> entries = presets->list()->findChildren<QPushButton *>();
    ASSERT_EQ(entries.size(), 26);
    EXPECT_EQ(entries.front()->text(), "CT-AAA");
    EXPECT_LE(presets->list()->height(), 300);
}

TEST_F(ThreeDTest, the_first_3d_view_shown_runs_the_presets_tour_beside_the_list_and_later_ones_do_not) {
    blockOn(TourService::shared().init());
    Profile::shared().setValue("tour-presets", QString());
    showCtInDefaultMode();
    enterThreeD();
    ASSERT_TRUE(waitUntil([] { return TourService::shared().overlay() != nullptr; }, 5000));
    TourOverlay *tour = TourService::shared().overlay();
    EXPECT_EQ(TourService::shared().runningTour(), "presets-tour");
    EXPECT_EQ(Profile::shared().value("tour-presets"), "loaded");
    EXPECT_EQ(tour->box()->findChild<QLabel *>("tour-text")->text(), "You can modify the rendering presets for the 3D image here.");
    // Left of the preset button, which the opening frames.
    QToolButton *button = view()->presetChooser()->button();
    const QRect target(button->mapTo(button->window(), QPoint(0, 0)), button->size());
    EXPECT_TRUE(tour->opening().contains(target));
    EXPECT_LE(tour->box()->geometry().right(), tour->opening().left());
    tour->button()->click();
    ASSERT_TRUE(waitUntil([] { return TourService::shared().overlay() == nullptr; }, 2000));
    ViewportGridService::shared().setModel(ViewportMode::Default);
    ASSERT_TRUE(waitUntil([&] { return !view(); }, 5000));
    ViewportGridService::shared().selectViewport(ViewportGridService::shared().getViewport("default-1-1"));
    enterThreeD();
    QTest::qWait(200);
    EXPECT_EQ(TourService::shared().overlay(), nullptr);
}

TEST_F(ThreeDTest, a_chosen_preset_renders_at_once_reports_once_and_outlasts_reset_and_leaving_the_mode) {
    showCtInDefaultMode();
    enterThreeD();
    QSignalSpy events(&AnalyticsService::shared(), &AnalyticsService::eventSent);
    const QImage before = viewport()->render();
    CornerChooser *presets = view()->presetChooser();
    presets->button()->click();
    for (QPushButton *entry : presets->list()->findChildren<QPushButton *>())
        if (entry->text() == "CT-Bone")
            entry->click();
    EXPECT_FALSE(presets->list()->isVisible());
    EXPECT_EQ(viewport()->render().size(), before.size());
    EXPECT_NE(viewport()->render(), before);
    EXPECT_EQ(viewport()->preset(), "CT-Bone");
    int reported = 0;
    for (const QList<QVariant> &e : events)
        if (e[0].toString() == "Rendering Preset") {
            ++reported;
            EXPECT_EQ(e[1].toJsonObject().value("name").toString(), "CT-Bone");
        }
    EXPECT_EQ(reported, 1);

    // A drag with the trackball turns the view at reduced quality, and the release draws it whole;
    // the scale, and so the zoom read-out, stays.
    toolkit::ToolGroup::get("3d")->setToolActive("TrackballRotate", {{toolkit::MouseButton::Primary}});
    VolumeCanvas *canvas = view()->canvas();
    const int zoom = canvas->zoom->as<int>();
    const QPoint centre = canvas->rect().center();
    QTest::mousePress(canvas, Qt::LeftButton, {}, centre);
    EXPECT_FALSE(viewport()->isInteractive()); // a click alone renders nothing more
    QMouseEvent move(QEvent::MouseMove, centre + QPoint(60, 0), canvas->mapToGlobal(centre + QPoint(60, 0)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(canvas, &move);
    EXPECT_TRUE(viewport()->isInteractive());
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, centre + QPoint(60, 0));
    EXPECT_FALSE(viewport()->isInteractive());
    EXPECT_NE(viewport()->camera().viewPlaneNormal, (toolkit::Vec3{0, -1, 0}));
    EXPECT_EQ(canvas->zoom->as<int>(), zoom);

    // Reset after turning, inverting and rolling: the front view and plain colours, the preset kept.
    ThreeDViewportService::shared().invertViewport(item());
    ThreeDViewportService::shared().rotateViewport(item(), 90);
    EXPECT_TRUE(viewport()->properties().invert);
    ThreeDViewportService::shared().resetViewport(item());
    ASSERT_TRUE(waitUntil([&] { return viewport() && viewport()->viewportStatus() == "rendered"; }, 10000));
    EXPECT_EQ(viewport()->camera().viewPlaneNormal, (toolkit::Vec3{0, -1, 0}));
    EXPECT_EQ(viewport()->camera().viewUp, (toolkit::Vec3{0, 0, 1}));
    EXPECT_FALSE(viewport()->properties().invert);
    EXPECT_EQ(viewport()->preset(), "CT-Bone");

    // Out of the mode and back: still CT-Bone.
    ViewportGridService::shared().setModel(ViewportMode::Default);
    ASSERT_TRUE(waitUntil([&] { return !view(); }, 5000));
    ViewportGridService::shared().selectViewport(ViewportGridService::shared().getViewport("default-1-1"));
    enterThreeD();
    EXPECT_EQ(viewport()->preset(), "CT-Bone");
}

TEST_F(ThreeDTest, a_measurement_jump_shows_the_toast_and_a_series_dropped_or_opened_renders_with_the_preset) {
    showCtInDefaultMode();
    enterThreeD();
    try {
        ThreeDViewportService::shared().jumpToImage(ct->imageIdList.first());
        ADD_FAILURE() << "the jump did not fail";
    } catch (const AppError &e) {
        EXPECT_EQ(e.type(), "measurementNotInViewport");
    }
    ThreeDViewportService::shared().applyPreset(item(), *toolkit::findRenderingPreset("CT-MIP"));
    auto *mime = new QMimeData;
    mime->setData("firstImageId", pt->imageIdList.first().toUtf8());
    // A drop goes where the drag entered.
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view(), &drop);
    ASSERT_TRUE(waitUntil([&] {
        return viewport() && viewport()->volumes().front().volumeId == pt->volumeId() && viewport()->viewportStatus() == "rendered";
    }, 10000));
    EXPECT_EQ(viewport()->preset(), "CT-MIP");
    EXPECT_EQ(ViewportGridService::shared().selectedViewport(), item());
    delete mime;

    // A double click on a cached series in the series panel, the 3D view selected: it renders it.
    SeriesPanel panel;
    SeriesCell *ctCell = nullptr;
    for (StudyCell *study : panel.studyCells())
        for (SeriesCell *cell : study->cells())
            if (cell->series()->id == ct->id)
                ctCell = cell;
    ASSERT_TRUE(ctCell);
    ctCell->series()->cachedProgress = 100; // as the prefetch leaves it (not running here)
    ctCell->openSeries();
    ASSERT_TRUE(waitUntil([&] {
        return viewport() && viewport()->volumes().front().volumeId == ct->volumeId() && viewport()->viewportStatus() == "rendered";
    }, 10000));
    EXPECT_EQ(viewport()->preset(), "CT-MIP");
}

} // namespace
