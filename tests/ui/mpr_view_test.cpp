// The mpr mode over the phantom's CT (64 x 64, 20 slices) and PT (32 x 32, 10 slices): the grid's
// three volume views, their read-outs, the mouse on them, reset and jumps.
#include "app/Async.h"
#include "app/Errors.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/MPRViewportService.h"
#include "imaging/ObservableValue.h"
#include "imaging/StackViewportService.h"
#include "imaging/ViewportGridService.h"
#include "store/DicomStore.h"
#include "toolkit/annotations/Annotation.h"
#include "toolkit/tools/ToolGroup.h"
#include "toolkit/tools/ToolStyle.h"
#include "toolservices/MeasurementService.h"
#include "toolservices/ToolbarService.h"
#include "support/TestSupport.h"
#include "toolkit/volume/VolumeCache.h"
#include "toolservices/ToolGroupService.h"
#include "ui/viewing/StackView.h"
#include "ui/viewing/VolumeView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>

using namespace tavorin;
using namespace tavorin::test;

namespace {

constexpr int kCtSize = 64, kCtSlices = 20;

class MprViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        blockOn(ImagingEngineService::shared().init());
        blockOn(ViewportGridService::shared().init());
        blockOn(ToolGroupService::shared().init());
        blockOn(DicomStore::shared().init());
        // A second run after a restart finds the phantom in the profile it keeps.
        if (qEnvironmentVariableIsEmpty("TAVORIN_TEST_KEEP_PROFILE")) {
            ASSERT_TRUE(storePhantom(QStringLiteral(TAVORIN_PHANTOM), {"--ct-size", QString::number(kCtSize), "--ct-slices",
                                                                      QString::number(kCtSlices), "--pt-size", "32", "--pt-slices", "10"}));
        }
        blockOn(DisplaySetService::shared().refreshDataAndWait());
        QSignalSpy restored(&MeasurementService::shared(), &MeasurementService::restored);
        blockOn(MeasurementService::shared().init());
        ASSERT_TRUE(waitUntil([&] { return !restored.isEmpty(); }));
        blockOn(ToolbarService::shared().init());
        MeasurementService::shared().setRemarkPrompt([](std::optional<QString>) -> QCoro::Task<std::optional<QString>> {
            co_return QStringLiteral("coronal");
        });
        for (const SeriesPtr &s : DisplaySetService::shared().allSeriesDisplaySets())
            (s->Modality == "CT" ? ct : pt) = s;
        ASSERT_TRUE(ct && pt);
    }

    // The grid on screen with `series` in the selected default viewport, then the mode switched to
    // mpr; waits until the three views have rendered the whole volume.
    void enterMpr(const SeriesPtr &series) {
        ASSERT_NO_FATAL_FAILURE(switchToMpr(series));
        ASSERT_TRUE(waitUntil([&] {
            for (const char *id : {"mpr-1-1", "mpr-1-2", "mpr-1-3"})
                if (!view(id) || view(id)->canvas()->currentImage->isNone() || view(id)->canvas()->loading->as<bool>())
                    return false;
            return true;
        }, 20000));
    }
    // The same without waiting for the views.
    void switchToMpr(const SeriesPtr &series) {
        grid = std::make_unique<StackGrid>();
        grid->resize(900, 300);
        grid->show();
        ViewportGridService &service = ViewportGridService::shared();
        const ViewportItemPtr first = service.getViewport("default-1-1");
        ASSERT_TRUE(waitUntil([&] { return first->element != nullptr; }));
        blockOn(StackViewportService::shared().loadViewport(first, series));
        service.selectViewport(first);
        service.setModel(ViewportMode::Mpr);
    }

    VolumeView *view(const QString &id) const { return grid->findChild<VolumeView *>(id); }
    static toolkit::VolumeViewport *viewport(const QString &id) {
        return static_cast<VolumeViewportItem *>(ViewportGridService::shared().getViewport(id).get())->volumeViewport();
    }
    CurrentImageInfo current(const QString &id) const { return view(id)->canvas()->currentImage->as<CurrentImageInfo>(); }
    OrientationMarkers markers(const QString &id) const { return view(id)->canvas()->markers->as<OrientationMarkers>(); }
    static VoiRangeBounds bounds(const toolkit::VoiRange &w) { return voiRangeOfWindow(w.center, w.width); }
    // The coronal line's green (smoothed at a slant) within a few pixels across the line through
    // `at` running along `direction`.
    static bool greenLineNear(QWidget *canvas, QPointF at, QPointF direction) {
        const QImage picture = canvas->grab().toImage();
        const QPointF across(-direction.y(), direction.x());
        for (int d = -3; d <= 3; ++d) {
            const QColor c = picture.pixelColor((at + across * d).toPoint());
            if (c.green() > 140 && c.red() < 60 && c.blue() < 60)
                return true;
        }
        return false;
    }

    SeriesPtr ct, pt;
    std::unique_ptr<StackGrid> grid;
};

TEST_F(MprViewTest, entering_mpr_shows_the_selected_series_in_three_planes_of_one_cached_volume) {
    enterMpr(ct);
    EXPECT_EQ(grid->findChildren<VolumeView *>().size(), 3);
    EXPECT_TRUE(grid->findChildren<StackView *>().isEmpty());
    struct Plane {
        const char *id;
        int count;
        OrientationMarkers markers;
        bool instance;
    };
    for (const Plane &p : {Plane{"mpr-1-1", kCtSlices, {"A", "R", "L", "P"}, true}, Plane{"mpr-1-2", kCtSize, {"H", "R", "L", "F"}, false},
                           Plane{"mpr-1-3", kCtSize, {"H", "A", "P", "F"}, false}}) {
        SCOPED_TRACE(p.id);
        EXPECT_EQ(current(p.id).imageCount, p.count);
        EXPECT_EQ(current(p.id).imageNumber, p.count / 2 + 1);
        EXPECT_EQ(current(p.id).instance.has_value(), p.instance);
        EXPECT_EQ(markers(p.id), p.markers);
        // The CT's first window, 40 / 400.
        EXPECT_EQ(view(p.id)->canvas()->window->as<WindowLevelInfo>(), (WindowLevelInfo{400, 40}));
    }
    EXPECT_EQ(ViewportGridService::shared().selectedViewport()->id(), "mpr-1-1");

    // Loading the series again takes the cached volume: all three show the same voxels.
    const std::shared_ptr<const toolkit::Volume> shown = viewport("mpr-1-1")->volumes().front().volume;
    blockOn(MPRViewportService::shared().loadMPRViewports(ct));
    for (const char *id : {"mpr-1-1", "mpr-1-2", "mpr-1-3"})
        EXPECT_EQ(viewport(id)->volumes().front().volume, shown) << id;
}

TEST_F(MprViewTest, a_series_whose_volume_passes_the_volume_cache_limit_is_refused_in_a_toast_naming_it) {
    // The CT's volume holds 64 x 64 x 20 16-bit voxels, 160 KB.
    toolkit::VolumeCache::shared().purge();
    toolkit::VolumeCache::shared().setMaximumSizeBytes(100 << 10);
    const auto restore = qScopeGuard([] { toolkit::VolumeCache::shared().setMaximumSizeBytes(toolkit::VolumeCache::kDefaultMaximumSize); });
    const QString refusal = "Series CT WB 5.0 B30f needs 160 KB as a volume, more than the 100 KB the volume cache holds: "
                            "it cannot be shown in MPR, fusion or 3D.";
    // The toolbar refuses before the mode changes.
    DisplaySetService::shared().selectDisplaySet(*ct);
    try {
        ToolbarService::shared().clickToggleButton(ToolbarService::shared().mprButton);
        ADD_FAILURE() << "MPR was entered";
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), refusal);
        EXPECT_EQ(e.action(), AppError::Toast);
    }
    EXPECT_EQ(ViewportGridService::shared().currentViewportMode(), ViewportMode::Default);
    EXPECT_FALSE(ToolbarService::shared().mprButton->selected());
    // A mode entered another way: each view refuses in the same words.
    RecordingSink sink;
    ASSERT_NO_FATAL_FAILURE(switchToMpr(ct));
    ASSERT_TRUE(waitUntil([&] { return sink.toasts.size() == 3; })); // one from each view
    for (const QString &toast : sink.toasts)
        EXPECT_EQ(toast, refusal);
    EXPECT_FALSE(toolkit::VolumeCache::shared().getVolume(ct->volumeId()));
    ViewportGridService::shared().setModel(ViewportMode::Default);
}

TEST_F(MprViewTest, the_mouse_drives_the_views_and_reset_keeps_the_slice_and_the_colour_map) {
    enterMpr(ct);
    VolumeCanvas *axial = view("mpr-1-1")->canvas();
    const QPoint centre = axial->rect().center();
    // Fitted, the read-out gives the screen pixels per voxel.
    const int fitted = axial->zoom->as<int>();
    const QSize canvasSize = viewport("mpr-1-1")->size();
    EXPECT_EQ(fitted, zoomPercent(std::min(canvasSize.width(), canvasSize.height()) / double(kCtSize)));
    // Three wheel steps away from the viewer: three slices on.
    const int start = current("mpr-1-1").imageNumber;
    QWheelEvent wheel(centre, axial->mapToGlobal(centre), {}, {0, -360}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(axial, &wheel);
    EXPECT_EQ(current("mpr-1-1").imageNumber, start + 3);

    // Window/level on the primary button once chosen: the other views follow through the window sync.
    ToolbarService::shared().clickAnnotationButton(ToolbarService::shared().windowLevelButton);
    QTest::mousePress(axial, Qt::LeftButton, {}, centre);
    QTest::mouseMove(axial, centre + QPoint(40, 20));
    QTest::mouseRelease(axial, Qt::LeftButton, {}, centre + QPoint(40, 20));
    const WindowLevelInfo dragged = axial->window->as<WindowLevelInfo>();
    EXPECT_NE(dragged, (WindowLevelInfo{400, 40}));
    EXPECT_TRUE(waitUntil([&] { return view("mpr-1-2")->canvas()->window->as<WindowLevelInfo>() == dragged; }));
    // Zoom on the secondary button, dragging up.
    QTest::mousePress(axial, Qt::RightButton, {}, centre);
    QTest::mouseMove(axial, centre - QPoint(0, 50));
    QTest::mouseRelease(axial, Qt::RightButton, {}, centre - QPoint(0, 50));
    EXPECT_GT(axial->zoom->as<int>(), 100);

    MPRViewportService &service = MPRViewportService::shared();
    const ViewportItemPtr item = ViewportGridService::shared().getViewport("mpr-1-1");
    service.invertViewport(item);
    EXPECT_TRUE(axial->invert->as<bool>());
    EXPECT_EQ(viewport("mpr-1-1")->background(), QColor(Qt::white));
    QList<QPushButton *> maps = view("mpr-1-1")->colorMapList()->findChildren<QPushButton *>();
    ASSERT_GT(maps.size(), 3);
    maps[3]->click(); // Hot Iron
    const toolkit::VolumeViewport *v = viewport("mpr-1-1");
    EXPECT_EQ(v->properties().colormap, QString("hot_iron"));

    service.resetViewport(item);
    EXPECT_EQ(current("mpr-1-1").imageNumber, start + 3);
    EXPECT_EQ(axial->zoom->as<int>(), fitted);
    EXPECT_EQ(axial->window->as<WindowLevelInfo>(), (WindowLevelInfo{400, 40}));
    EXPECT_FALSE(axial->invert->as<bool>());
    EXPECT_EQ(v->background(), QColor(Qt::black));
    EXPECT_EQ(v->properties().colormap, QString("hot_iron"));
}

TEST_F(MprViewTest, a_measured_image_of_the_series_is_brought_up_and_one_of_another_series_is_refused) {
    enterMpr(ct);
    MPRViewportService &service = MPRViewportService::shared();
    ViewportGridService &grid = ViewportGridService::shared();
    grid.selectViewport(grid.getViewport("mpr-1-3"));
    const QString image = ct->imageIdList.at(3);
    service.jumpToImage(image);
    EXPECT_EQ(grid.selectedViewport()->id(), "mpr-1-1");
    ASSERT_TRUE(current("mpr-1-1").instance);
    EXPECT_EQ(current("mpr-1-1").instance->SOPInstanceUID, DisplaySetService::shared().getInstanceWithImageId(image)->SOPInstanceUID);

    const int before = current("mpr-1-1").imageNumber;
    try {
        service.jumpToImage(pt->imageIdList.first());
        ADD_FAILURE() << "no error";
    } catch (const AppError &e) {
        EXPECT_EQ(e.type(), "measurementNotInViewport");
        EXPECT_EQ(e.action(), AppError::Toast);
    }
    EXPECT_EQ(current("mpr-1-1").imageNumber, before);
    EXPECT_EQ(grid.selectedViewport()->id(), "mpr-1-1");
}

TEST_F(MprViewTest, entering_mpr_chooses_the_crosshairs_which_show_and_take_the_primary_button) {
    // A tool chosen in an earlier visit stays in the group; entering again still gives the crosshairs.
    for (int visit = 0; visit < 2; ++visit) {
        SCOPED_TRACE(visit);
        enterMpr(ct);
        ToolbarService &toolbar = ToolbarService::shared();
        EXPECT_EQ(toolbar.selectedAnnotationButton(), toolbar.crosshairsButton);
        ASSERT_TRUE(ToolGroupService::shared().getToolGroup("mpr")->primaryTool());
        EXPECT_EQ(ToolGroupService::shared().getToolGroup("mpr")->primaryTool()->name(), "Crosshairs");
        VolumeCanvas *canvas = view("mpr-1-1")->canvas();
        const toolkit::VolumeViewport *axial = viewport("mpr-1-1");
        const toolkit::VolumeViewport *coronal = viewport("mpr-1-2");
        const toolkit::VolumeViewport *sagittal = viewport("mpr-1-3");
        const QPoint centre = axial->worldToCanvas({sagittal->planeCentre()[0], coronal->planeCentre()[1], axial->planeCentre()[2]}).toPoint();
        EXPECT_TRUE(QTest::qWaitFor([&] { return greenLineNear(canvas, centre + QPoint(30, 0), {1, 0}); }));
        // A drag moves the centre, not the window.
        const WindowLevelInfo window = canvas->window->as<WindowLevelInfo>();
        const int coronalSlice = coronal->currentSliceIndex();
        QTest::mousePress(canvas, Qt::LeftButton, {}, centre);
        QTest::mouseMove(canvas, centre + QPoint(0, 30));
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, centre + QPoint(0, 30));
        EXPECT_NE(coronal->currentSliceIndex(), coronalSlice);
        EXPECT_EQ(canvas->window->as<WindowLevelInfo>(), window);
        toolbar.clickAnnotationButton(toolbar.lengthButton);
        ViewportGridService::shared().setModel(ViewportMode::Default);
        EXPECT_EQ(toolbar.selectedAnnotationButton(), toolbar.windowLevelButton);
    }
}

TEST_F(MprViewTest, crosshairs_move_the_other_views_and_turn_them_into_oblique_planes_whose_markers_follow) {
    enterMpr(ct);
    ToolGroupService::shared().setPrimaryToolActiveForCurrentMode("Crosshairs");
    toolkit::VolumeViewport *axial = viewport("mpr-1-1");
    const toolkit::VolumeViewport *coronal = viewport("mpr-1-2");
    const toolkit::VolumeViewport *sagittal = viewport("mpr-1-3");
    VolumeCanvas *canvas = view("mpr-1-1")->canvas();
    // Where the three planes shown meet (each view shows its slab's centre), while they are the
    // standard ones.
    const auto pivot = [&] {
        return toolkit::Vec3{sagittal->planeCentre()[0], coronal->planeCentre()[1], axial->planeCentre()[2]};
    };
    const auto centre = [&] { return axial->worldToCanvas(pivot()); };
    const auto greenNear = [&](QPointF at, QPointF direction) { return greenLineNear(canvas, at, direction); };
    const QPoint start = centre().toPoint();
    // The coronal plane's line runs across the axial view through the centre, in green.
    EXPECT_TRUE(greenNear(start + QPoint(30, 0), {1, 0}));

    // Dragging the centre moves the coronal and sagittal slices under the pointer (to within half
    // a slab); the axial stays.
    const int axialSlice = axial->currentSliceIndex(), coronalSlice = coronal->currentSliceIndex(),
              sagittalSlice = sagittal->currentSliceIndex();
    const QPoint moved = start + QPoint(40, 30);
    QTest::mousePress(canvas, Qt::LeftButton, {}, start);
    QTest::mouseMove(canvas, moved);
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, moved);
    EXPECT_EQ(axial->currentSliceIndex(), axialSlice);
    EXPECT_NE(coronal->currentSliceIndex(), coronalSlice);
    EXPECT_NE(sagittal->currentSliceIndex(), sagittalSlice);
    const double voxel = toolkit::length(axial->volumes().front().volume->geometry().iAxis()) / axial->spacing();
    EXPECT_LE(std::abs(centre().x() - moved.x()), voxel / 2 + 0.01);
    EXPECT_LE(std::abs(centre().y() - moved.y()), voxel / 2 + 0.01);
    EXPECT_EQ(current("mpr-1-2").imageNumber, coronal->currentSliceIndex() + 1);

    // Dragging the coronal line 30 degrees about the centre turns both other planes about the
    // axial normal: oblique, at right angles still, with two-letter side markers; their scale on
    // screen, and so their zoom read-out, stays.
    const int coronalZoom = view("mpr-1-2")->canvas()->zoom->as<int>(), sagittalZoom = view("mpr-1-3")->canvas()->zoom->as<int>();
    const double coronalSpacing = coronal->spacing();
    const QPointF c = centre();
    const toolkit::Vec3 turnedAbout = pivot();
    const QPointF turnedTo(60 * std::cos(M_PI / 6), 60 * std::sin(M_PI / 6));
    QTest::mousePress(canvas, Qt::LeftButton, {}, (c + QPointF(60, 0)).toPoint());
    QTest::mouseMove(canvas, (c + turnedTo).toPoint());
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, (c + turnedTo).toPoint());
    const toolkit::Vec3 n = coronal->camera().viewPlaneNormal;
    EXPECT_NEAR(std::abs(n[1]), std::cos(M_PI / 6), 0.03);
    EXPECT_NEAR(n[2], 0, 1e-9);
    EXPECT_NEAR(toolkit::dot(n, sagittal->camera().viewPlaneNormal), 0, 1e-9);
    // Both turned planes still pass through the centre.
    for (const toolkit::VolumeViewport *turned : {coronal, sagittal})
        EXPECT_NEAR(toolkit::dot(toolkit::sub(turnedAbout, turned->camera().focalPoint), turned->camera().viewPlaneNormal), 0, 1e-6);
    for (const char *id : {"mpr-1-2", "mpr-1-3"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(markers(id).top, "H");
        EXPECT_EQ(markers(id).left.size(), 2);
        EXPECT_EQ(markers(id).right.size(), 2);
    }
    EXPECT_EQ(markers("mpr-1-1"), (OrientationMarkers{"A", "R", "L", "P"}));
    EXPECT_DOUBLE_EQ(coronal->spacing(), coronalSpacing);
    EXPECT_EQ(view("mpr-1-2")->canvas()->zoom->as<int>(), coronalZoom);
    EXPECT_EQ(view("mpr-1-3")->canvas()->zoom->as<int>(), sagittalZoom);

    // The coronal line now runs 30 degrees down to the right; another tool hides it.
    const QPointF along = turnedTo / 60;
    EXPECT_TRUE(greenNear(c + along * 30, along));
    ToolGroupService::shared().setPrimaryToolActiveForCurrentMode("WindowLevel");
    EXPECT_FALSE(greenNear(c + along * 30, along));
}

// Draws a Length from a to b on the canvas with the primary button.
void drag(QWidget *canvas, QPoint a, QPoint b) {
    QTest::mousePress(canvas, Qt::LeftButton, {}, a);
    QTest::mouseMove(canvas, (a + b) / 2);
    QTest::mouseMove(canvas, b);
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, b);
}

double lengthOf(const MeasurementPtr &m) {
    return m->annotationData.cachedStat.value_or(QVariantMap()).value("length", -1).toDouble();
}

TEST_F(MprViewTest, a_measurement_on_the_coronal_view_is_measured_in_mm_and_restored_after_a_restart_on_that_view_at_its_slice) {
    enterMpr(ct);
    ToolGroupService::shared().setPrimaryToolActiveForCurrentMode("Length");
    VolumeCanvas *canvas = view("mpr-1-2")->canvas();
    const toolkit::VolumeViewport *coronal = viewport("mpr-1-2");
    const QPoint a = canvas->rect().center() + QPoint(-60, -40), b = canvas->rect().center() + QPoint(50, 30);
    drag(canvas, a, b);

    // Drawn on the coronal plane, which is no acquired image of this axial series: listed with
    // the series, measured in millimetres on the plane.
    const QList<MeasurementPtr> listed = MeasurementService::shared().measurements();
    ASSERT_EQ(listed.size(), 1);
    const MeasurementPtr m = listed.front();
    EXPECT_TRUE(m->visible);
    EXPECT_EQ(m->imageId(), coronal->planeImageId());
    EXPECT_TRUE(toolkit::isPlaneImageId(m->imageId()));
    EXPECT_FALSE(m->instanceData.InstanceNumber);
    const double expected = toolkit::length(toolkit::sub(coronal->canvasToWorld(a), coronal->canvasToWorld(b)));
    ASSERT_TRUE(waitUntil([&] { return lengthOf(m) > 0; }));
    EXPECT_NEAR(lengthOf(m), expected, 0.01);
    ASSERT_TRUE(m->annotationData.points);
    const toolkit::Vec3 start = coronal->canvasToWorld(a);
    for (int axis = 0; axis < 3; ++axis)
        EXPECT_NEAR(m->annotationData.points->front()[std::size_t(axis)], start[std::size_t(axis)], 0.01);
    // The axial view, an acquired image, does not show it.
    EXPECT_TRUE(toolkit::AnnotationState::shared().forImage(viewport("mpr-1-1")->planeImageId()).isEmpty());

    blockOn(MeasurementService::shared().saveReport());
    DicomStore::shared().flush();
    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TAVORIN_TEST_KEEP_PROFILE", qEnvironmentVariable("TAVORIN_PROFILE_DIR"));
    env.insert("TAVORIN_TEST_LENGTH", QString::number(expected, 'f', 6));
    second.setProcessEnvironment(env);
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QCoreApplication::applicationFilePath(),
                 {"--gtest_also_run_disabled_tests", "--gtest_filter=MprViewTest.DISABLED_second_run_shows_the_coronal_measurement"});
    ASSERT_TRUE(second.waitForFinished(120000));
    EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();
}

// The second run of the restart test: it reads what the first run saved.
TEST_F(MprViewTest, DISABLED_second_run_shows_the_coronal_measurement) {
    const QList<MeasurementPtr> listed = MeasurementService::shared().measurements();
    ASSERT_EQ(listed.size(), 1);
    const MeasurementPtr m = listed.front();
    EXPECT_TRUE(m->visible);
    enterMpr(ct);
    const toolkit::VolumeViewport *coronal = viewport("mpr-1-2");
    // The views open at the middle slice, where it was drawn.
    ASSERT_EQ(coronal->planeImageId(), m->imageId());
    const toolkit::AnnotationPtr a = toolkit::AnnotationState::shared().get(m->uid);
    ASSERT_TRUE(a);
    const QPoint middle = coronal->planeToCanvas().map((a->points[0] + a->points[1]) / 2).toPoint();
    const QColor drawn = view("mpr-1-2")->canvas()->grab().toImage().pixelColor(middle);
    EXPECT_EQ(drawn, toolkit::toolStyle().color);
    // Measured again on the plane, it gives what the report holds.
    EXPECT_NEAR(lengthOf(m), qEnvironmentVariable("TAVORIN_TEST_LENGTH").toDouble(), 0.01);
    ASSERT_TRUE(waitUntil([&] { return a->statistics.contains(m->imageId()); }));
    EXPECT_NEAR(a->statistics.value(m->imageId()).value("length").toDouble(), lengthOf(m), 0.01);

    // Scrolled away, then brought back by the jump to its plane.
    VolumeCanvas *canvas = view("mpr-1-2")->canvas();
    QWheelEvent wheel(canvas->rect().center(), canvas->mapToGlobal(canvas->rect().center()), {}, {0, -360}, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas, &wheel);
    EXPECT_NE(coronal->planeImageId(), m->imageId());
    ViewportGridService::shared().selectViewport(ViewportGridService::shared().getViewport("mpr-1-1"));
    MPRViewportService::shared().jumpToImage(m->imageId());
    EXPECT_EQ(ViewportGridService::shared().selectedViewport()->id(), "mpr-1-2");
    EXPECT_EQ(coronal->planeImageId(), m->imageId());
}

TEST_F(MprViewTest, a_pt_series_shows_inverted_on_white_with_suv_0_to_4) {
    // Without a view there is no element to show it in.
    EXPECT_THROW(blockOn(MPRViewportService::shared().loadViewport(ViewportGridService::shared().getViewport("mpr-1-1"), pt)),
                 ViewportServiceError);
    enterMpr(pt);
    for (const char *id : {"mpr-1-1", "mpr-1-2", "mpr-1-3"}) {
        SCOPED_TRACE(id);
        const toolkit::VolumeViewport *v = viewport(id);
        EXPECT_TRUE(v->properties().invert);
        ASSERT_TRUE(v->voiRange());
        EXPECT_EQ(bounds(*v->voiRange()), (VoiRangeBounds{0, 4}));
        EXPECT_EQ(v->background(), QColor(Qt::white));
        EXPECT_TRUE(view(id)->canvas()->inverted());
    }
}

} // namespace
