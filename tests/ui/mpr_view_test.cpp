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
#include "support/TestSupport.h"
#include "toolkit/volume/VolumeCache.h"
#include "tools/ToolGroupService.h"
#include "ui/viewing/StackView.h"
#include "ui/viewing/VolumeView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;

namespace {

constexpr int kCtSize = 64, kCtSlices = 20;

class MprViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        QTemporaryDir files;
        QProcess phantom;
        phantom.start(QStringLiteral(TAVORIN_PHANTOM), {"--out", files.path(), "--ct-size", QString::number(kCtSize), "--ct-slices",
                                                       QString::number(kCtSlices), "--pt-size", "32", "--pt-slices", "10"});
        ASSERT_TRUE(phantom.waitForFinished(60000));
        ASSERT_EQ(phantom.exitCode(), 0);
        blockOn(ImagingEngineService::shared().init());
        blockOn(ViewportGridService::shared().init());
        blockOn(ToolGroupService::shared().init());
        blockOn(DicomStore::shared().init());
        for (const QString &name : QDir(files.path()).entryList({"*.dcm"}, QDir::Files)) {
            QFile file(files.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            blockOn(DicomStore::shared().addDicomBinary(file.readAll()));
        }
        blockOn(DisplaySetService::shared().refreshDataAndWait());
        for (const SeriesPtr &s : DisplaySetService::shared().allSeriesDisplaySets())
            (s->Modality == "CT" ? ct : pt) = s;
        ASSERT_TRUE(ct && pt);
    }

    // The grid on screen with `series` in the selected default viewport, then the mode switched to
    // mpr; waits until the three views have rendered the whole volume.
    void enterMpr(const SeriesPtr &series) {
        grid = std::make_unique<StackGrid>();
        grid->resize(900, 300);
        grid->show();
        ViewportGridService &service = ViewportGridService::shared();
        const ViewportItemPtr first = service.getViewport("default-1-1");
        ASSERT_TRUE(waitUntil([&] { return first->element != nullptr; }));
        blockOn(StackViewportService::shared().loadViewport(first, series));
        service.selectViewport(first);
        service.setModel(ViewportMode::Mpr);
        ASSERT_TRUE(waitUntil([&] {
            for (const char *id : {"mpr-1-1", "mpr-1-2", "mpr-1-3"})
                if (!view(id) || view(id)->canvas()->currentImage->isNone() || view(id)->canvas()->loading->as<bool>())
                    return false;
            return true;
        }, 20000));
    }

    VolumeView *view(const QString &id) const { return grid->findChild<VolumeView *>(id); }
    static toolkit::VolumeViewport *viewport(const QString &id) {
        return static_cast<VolumeViewportItem *>(ViewportGridService::shared().getViewport(id).get())->volumeViewport();
    }
    CurrentImageInfo current(const QString &id) const { return view(id)->canvas()->currentImage->as<CurrentImageInfo>(); }
    OrientationMarkers markers(const QString &id) const { return view(id)->canvas()->markers->as<OrientationMarkers>(); }
    static VoiRangeBounds bounds(const toolkit::VoiRange &w) { return voiRangeOfWindow(w.center, w.width); }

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

TEST_F(MprViewTest, the_mouse_drives_the_views_and_reset_keeps_the_slice_and_the_colour_map) {
    enterMpr(ct);
    VolumeCanvas *axial = view("mpr-1-1")->canvas();
    const QPoint centre = axial->rect().center();
    // Three wheel steps away from the viewer: three slices on.
    const int start = current("mpr-1-1").imageNumber;
    QWheelEvent wheel(centre, axial->mapToGlobal(centre), {}, {0, -360}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(axial, &wheel);
    EXPECT_EQ(current("mpr-1-1").imageNumber, start + 3);

    // Window/level on the primary button: the other views follow through the window sync.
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
    EXPECT_EQ(axial->zoom->as<int>(), 100);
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
