// The fusion mode over the phantom's CT (64 x 64, 20 slices) and PT (32 x 32, 10 slices): the
// four views, what each shows, the synchronisers between them and the turning projection.
#include "app/Async.h"
#include "app/Errors.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/FusionViewportService.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/ObservableValue.h"
#include "imaging/SyncGroupService.h"
#include "imaging/ViewportGridService.h"
#include "store/DicomStore.h"
#include "support/TestSupport.h"
#include "toolkit/loading/ImageCache.h"
#include "toolservices/ToolbarService.h"
#include "toolservices/ToolGroupService.h"
#include "ui/viewing/StackView.h"
#include "ui/viewing/VolumeView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>

using namespace tavorin;
using namespace tavorin::test;

namespace {

class FusionViewTest : public ::testing::Test {
protected:
    // The order matters: the store is ready before the phantom goes in, and the display sets are
    // refreshed before they are listed. blockOn finishes each step before the next starts.
    void SetUp() override {
        blockOn(ImagingEngineService::shared().init());
        blockOn(ViewportGridService::shared().init());
        blockOn(ToolGroupService::shared().init());
        blockOn(DicomStore::shared().init());
        storePhantom({"--ct-size", "64", "--ct-slices", "20", "--pt-size", "32", "--pt-slices", "10"});
        blockOn(DisplaySetService::shared().refreshDataAndWait());
        // Whatever is not CT is taken as the PT, which holds because only the phantom's two series
        // are expected here.
        for (const SeriesPtr &s : DisplaySetService::shared().allSeriesDisplaySets())
            (s->Modality == "CT" ? ct : pt) = s;
        // A failed assertion inside storePhantom only returns from that helper. This one ends
        // SetUp, and the test body is then skipped.
        ASSERT_TRUE(ct && pt);
    }

    static void storePhantom(const QStringList &options) {
        ASSERT_TRUE(test::storePhantom(QStringLiteral(TAVORIN_PHANTOM), options));
    }

    // The grid on screen with the CT and PT marked, then the mode switched to fusion; waits until
    // the four views have rendered their whole volumes.
    void enterFusion() {
        grid = std::make_unique<StackGrid>();
        grid->resize(600, 600);
        grid->show();
        DisplaySetService::shared().setSelected(ct, true);
        DisplaySetService::shared().setSelected(pt, true);
        ViewportGridService::shared().setModel(ViewportMode::Fusion);
        // The view is looked up first, then its viewport, then their states, so a view that does
        // not exist yet simply means "not ready". Both the rendered status and the end of loading
        // are required; otherwise the picture checks could see a partly filled volume.
        ASSERT_TRUE(waitUntil([&] {
            for (const char *id : kIds)
                if (!view(id) || !viewport(id) || viewport(id)->viewportStatus() != "rendered" ||
                    view(id)->canvas()->loading->as<bool>())
                    return false;
            return true;
        }, 20000));
    }

    // Each id is both the object name of a widget in the grid and the key of its viewport in the
    // service. In this order they are the CT, the PT, the fused view and the projection.
    static constexpr const char *kIds[] = {"fusion-1-1", "fusion-1-2", "fusion-2-1", "fusion-2-2"};
    VolumeView *view(const QString &id) const { return grid->findChild<VolumeView *>(id); }
    // The cast is unchecked, so this is only for ids whose viewport is a volume one, such as the
    // four above.
    static toolkit::VolumeViewport *viewport(const QString &id) {
        return static_cast<VolumeViewportItem *>(ViewportGridService::shared().getViewport(id).get())->volumeViewport();
    }
    // Turns a centre and width into lower and upper bounds, so a test can state a window as 0 to
    // 4.
    static VoiRangeBounds bounds(const toolkit::VoiRange &w) { return voiRangeOfWindow(w.center, w.width); }
    static QImage picture(const char *id) { return viewport(id)->render(); }

    SeriesPtr ct, pt;
    std::unique_ptr<StackGrid> grid;
};

TEST_F(FusionViewTest, the_four_views_show_the_ct_the_inverted_pt_the_colour_overlay_and_the_projection) {
    enterFusion();
    const toolkit::VolumeViewport *ctView = viewport("fusion-1-1"), *ptView = viewport("fusion-1-2"),
                                  *fused = viewport("fusion-2-1"), *mip = viewport("fusion-2-2");
    // Has to stop the test on failure, as the next lines index both volumes. The CT comes first
    // and the PT is the layer over it.
    ASSERT_EQ(fused->volumes().size(), 2u);
    EXPECT_EQ(fused->volumes()[0].volumeId, ct->volumeId());
    EXPECT_EQ(fused->volumes()[1].volumeId, pt->volumeId());
    EXPECT_EQ(ctView->volumes().front().volume, fused->volumes()[0].volume); // one CT volume, shared
    // The same pointer in both views: the projection works on the PT view's volume and holds no
    // second copy.
    EXPECT_EQ(ptView->volumes().front().volume, mip->volumes().front().volume);

    EXPECT_EQ(ctView->background(), QColor(Qt::black));
    EXPECT_FALSE(ctView->properties().invert);
    EXPECT_EQ(bounds(*ctView->voiRange()), voiRangeOfWindow(40, 400)); // the CT's first window
    for (const toolkit::VolumeViewport *v : {ptView, mip}) {
        EXPECT_EQ(v->background(), QColor(Qt::white));
        EXPECT_TRUE(v->properties().invert);
        EXPECT_EQ(bounds(*v->voiRange()), (VoiRangeBounds{0, 4}));
    }
    // Each pixel keeps the highest value along its ray. With the inversion, the hottest spots come
    // out darkest on the white ground.
    EXPECT_EQ(mip->volumes().front().blendMode, toolkit::SlabMode::Maximum);
    EXPECT_EQ(mip->camera().viewPlaneNormal, (toolkit::Vec3{1, 0, 0})); // sagittal
    // The fused viewport holds two layers, so properties are asked for by volume id.
    const toolkit::VolumeProperties overlay = fused->properties(pt->volumeId());
    EXPECT_EQ(overlay.colormap, QString("hot_iron"));
    EXPECT_EQ(bounds(*overlay.voiRange), (VoiRangeBounds{0, 4}));
    // Opacity climbs from 0 at point 0 to full at 0.1 and stays full up to 1, so only the lowest
    // values let the CT through.
    EXPECT_EQ(overlay.opacity, (QList<toolkit::OpacityPoint>{{0, 0}, {0.1, 1}, {1, 1}}));

    // Where the PT is empty (SUV 0: outside the body) the fused view is the CT; where it is hot,
    // the colour covers it. (The ramp itself is checked on the toolkit's own volumes.)
    const QImage ctPicture = picture("fusion-1-1"), fusedPicture = picture("fusion-2-1");
    // The same pixel positions are read in both pictures, which only makes sense when their sizes
    // match.
    ASSERT_EQ(ctPicture.size(), fusedPicture.size());
    // The point called corner is halfway along the top edge, four pixels down, where the phantom
    // leaves air.
    const QPoint corner(ctPicture.width() / 2, 4), middle = ctPicture.rect().center();
    // Exact equality is possible because an overlay with opacity 0 adds nothing to the CT's
    // colour.
    EXPECT_EQ(fusedPicture.pixelColor(corner), ctPicture.pixelColor(corner));
    EXPECT_NE(fusedPicture.pixelColor(middle), ctPicture.pixelColor(middle));
    // The projection of an inverted PT on white: darker than the white background in the body.
    EXPECT_LT(picture("fusion-2-2").pixelColor(picture("fusion-2-2").rect().center()).lightness(), 200);
}

TEST_F(FusionViewTest, scrolling_moves_the_axial_views_together_and_the_wheel_turns_the_projection) {
    enterFusion();
    toolkit::VolumeViewport *ctView = viewport("fusion-1-1");
    // A copy of the whole camera, so any change to the projection would show, not just a moved
    // focal point.
    const toolkit::VolumeCamera mipBefore = viewport("fusion-2-2")->camera();
    VolumeCanvas *canvas = view("fusion-1-1")->canvas();
    // A wheel notch is 120 units, so -240 is two notches.
    QWheelEvent wheel(canvas->rect().center(), canvas->mapToGlobal(canvas->rect().center()), {}, {0, -240}, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    const toolkit::Vec3 before = ctView->camera().focalPoint;
    QApplication::sendEvent(canvas, &wheel);
    // Must come before the comparison below: if nothing had moved, the other views would match the
    // CT view without any synchroniser at work.
    ASSERT_NE(ctView->camera().focalPoint, before);
    for (const char *id : {"fusion-1-2", "fusion-2-1"})
        EXPECT_EQ(viewport(id)->camera().focalPoint, ctView->camera().focalPoint) << id;
    // Scrolling the slices must leave the projection alone, in position as well as in angle.
    EXPECT_EQ(viewport("fusion-2-2")->camera(), mipBefore);

    // Three wheel steps on the projection: 30 degrees about the long axis.
    VolumeCanvas *mipCanvas = view("fusion-2-2")->canvas();
    // -360 units are three notches, and 30 degrees in total makes 10 degrees a notch.
    QWheelEvent turn(mipCanvas->rect().center(), mipCanvas->mapToGlobal(mipCanvas->rect().center()), {}, {0, -360},
                     Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    // Taken before the turn, to prove later that the picture changed and not only the camera.
    const QImage side = picture("fusion-2-2");
    QApplication::sendEvent(mipCanvas, &turn);
    const toolkit::Vec3 n = viewport("fusion-2-2")->camera().viewPlaneNormal;
    // Turned as --angle 30 turns it: from patient left towards posterior.
    EXPECT_NEAR(n[0], std::cos(M_PI / 6), 1e-9);
    // The normal starts at (1, 0, 0), so 30 degrees about the third axis give about (0.866, 0.5,
    // 0). The sign here fixes the direction: a turn the other way would give -0.5.
    EXPECT_NEAR(n[1], std::sin(M_PI / 6), 1e-9);
    EXPECT_NEAR(n[2], 0, 1e-9);
    EXPECT_NE(picture("fusion-2-2"), side);
    EXPECT_EQ(ctView->camera().focalPoint, viewport("fusion-1-2")->camera().focalPoint); // the axial views stay
}

TEST_F(FusionViewTest, windows_pass_between_the_views_as_the_table_says) {
    enterFusion();
    const QString ctId = ct->volumeId(), ptId = pt->volumeId();
    toolkit::VolumeViewport *ctView = viewport("fusion-1-1"), *ptView = viewport("fusion-1-2"),
                            *fused = viewport("fusion-2-1"), *mip = viewport("fusion-2-2");
    // Returns a copy, so a window kept before a change stays as it was. The views with one volume
    // are asked without an id, the fused view with the id of the layer meant.
    const auto window = [](toolkit::VolumeViewport *v, const QString &id = {}) { return *v->voiRange(id); };
    const toolkit::VoiRange ctBefore = window(ctView), fusedCtBefore = window(fused, ctId);

    // The PT view: the projection and the fused view's PT layer follow, its CT layer does not.
    toolkit::VolumeProperties p = ptView->properties();
    p.voiRange = toolkit::VoiRange{3, 2};
    // The properties were read first and only the window replaced, so inversion and the rest stay
    // as they were. The followers are checked straight away, which means the synchronisers must
    // act within this call.
    ptView->setProperties(p);
    EXPECT_EQ(window(mip), (toolkit::VoiRange{3, 2}));
    EXPECT_EQ(window(fused, ptId), (toolkit::VoiRange{3, 2}));
    EXPECT_EQ(window(fused, ctId), fusedCtBefore);
    EXPECT_EQ(window(ctView), ctBefore);

    // The CT view: only the fused view's CT layer.
    const toolkit::VoiRange fusedPt = window(fused, ptId);
    p = ctView->properties();
    p.voiRange = toolkit::VoiRange{100, 800};
    ctView->setProperties(p);
    EXPECT_EQ(window(fused, ctId), (toolkit::VoiRange{100, 800}));
    EXPECT_EQ(window(fused, ptId), fusedPt);
    // Still the value from the first step: a CT window does not reach the PT view.
    EXPECT_EQ(window(ptView), (toolkit::VoiRange{3, 2}));

    // The projection passes its window to the PT view; the fused view passes nothing on.
    p = mip->properties();
    p.voiRange = toolkit::VoiRange{2, 4};
    // Together with the first step this shows that the link between the PT view and the projection
    // runs both ways.
    mip->setProperties(p);
    EXPECT_EQ(window(ptView), (toolkit::VoiRange{2, 4}));
    p = fused->properties(ptId);
    p.voiRange = toolkit::VoiRange{1, 1};
    // Both layers get windows that no other view has, so anything passed on would show in the last
    // two checks.
    fused->setProperties(p, ptId);
    p = fused->properties(ctId);
    p.voiRange = toolkit::VoiRange{0, 50};
    fused->setProperties(p, ctId);
    EXPECT_EQ(window(ptView), (toolkit::VoiRange{2, 4}));
    EXPECT_EQ(window(ctView), (toolkit::VoiRange{100, 800}));
}

TEST_F(FusionViewTest, a_pt_measurement_brings_up_its_slice_in_the_pt_view) {
    enterFusion();
    // Hides the fixture's grid widget: in this test the name means the viewport service.
    ViewportGridService &grid = ViewportGridService::shared();
    const QString image = pt->imageIdList.at(2);
    FusionViewportService::shared().jumpToImage(image);
    // The jump selects the PT view as well as moving it, so the user lands where the measurement
    // is.
    EXPECT_EQ(grid.selectedViewport()->id(), "fusion-1-2");
    const toolkit::VolumeViewport *ptView = viewport("fusion-1-2");
    EXPECT_EQ(ptView->currentImageId(), image);
    // An image of no fused series changes nothing.
    FusionViewportService::shared().jumpToImage(QStringLiteral("wadouri:nothing"));
    EXPECT_EQ(grid.selectedViewport()->id(), "fusion-1-2");
}

TEST_F(FusionViewTest, another_patients_pt_is_refused_and_another_frame_of_reference_is_warned_about) {
    // PTs from other studies (other frames of reference): of other patients, and of this one.
    const struct {
        // Each row has its own study UID, by which the loop finds its PT again. Where patientId is
        // empty, only the name is left to compare: "phantom^whole  body^^" counts as
        // "PHANTOM^WHOLE BODY" once case, repeated spaces and trailing carets are ignored.
        const char *study, *patientId, *patientName;
        bool refused;
    } cases[] = {
        {"2.25.71", "SOMEONE-ELSE", "ELSE^SOMEONE", true},
        {"2.25.72", "PHANTOM-14884", "PHANTOM^WHOLE BODY", false},
        {"2.25.73", "", "ELSE^SOMEONE", true},              // no ID to go by, another name
        {"2.25.74", "", "phantom^whole  body^^", false},    // the same name, written otherwise
    };
    // No CT slices are asked for, so each row adds a PT alone, to be paired with the fixture's CT.
    for (const auto &c : cases)
        storePhantom({"--study-uid", c.study, "--patient-id", c.patientId, "--patient-name", c.patientName, "--ct-slices", "0",
                      "--pt-size", "32", "--pt-slices", "10"});
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    blockOn(ToolbarService::shared().init());
    for (const SeriesPtr &s : DisplaySetService::shared().allSeriesDisplaySets()) {
        s->cachedProgress = 100; // as after the prefetch; the images' metadata is read here
        blockOn(toolkit::ImageCache::shared().loadAndCacheImage(s->imageIdList.first()));
    }
    // The loop compares series by pointer, so after the refresh ct is fetched anew through an
    // image id, which stays the same.
    ct = DisplaySetService::shared().getDisplaySetWithImageId(ct->imageIdList.first());
    for (const auto &c : cases) {
        // Adds the study UID to any failure message, to show which row it came from.
        SCOPED_TRACE(c.study);
        ViewportGridService::shared().setModel(ViewportMode::Default);
        // A row that was accepted leaves fusion on. The mode and the button are both put back,
        // because the click below toggles from whatever state it finds.
        ToolbarService::shared().fusionButton->setSelected(false);
        // Every series is set explicitly, on or off. This drops the previous row's PT and the
        // fixture's own, leaving just the CT and this row's PT.
        for (const SeriesPtr &s : DisplaySetService::shared().allSeriesDisplaySets())
            DisplaySetService::shared().setSelected(s, s == ct || s->StudyInstanceUID == c.study);
        // Made anew for each row, so it counts only the warnings of this click.
        QSignalSpy warned(&ToolbarService::shared(), &ToolbarService::warning);
        try {
            // Returns when the pair is fused and throws an AppError when it is refused, so the two
            // branches check the two outcomes.
            ToolbarService::shared().clickToggleButton(ToolbarService::shared().fusionButton);
            EXPECT_FALSE(c.refused) << "fused another patient's PT";
            EXPECT_EQ(ViewportGridService::shared().currentViewportMode(), ViewportMode::Fusion);
            // Must hold before the next line reads the first argument of the first warning.
            ASSERT_EQ(warned.size(), 1);
            EXPECT_TRUE(warned.front().front().toString().contains("frame of reference"));
        } catch (const AppError &e) {
            EXPECT_TRUE(c.refused) << "refused the same patient";
            EXPECT_EQ(e.type(), "fusionDifferentPatients");
            EXPECT_EQ(e.action(), AppError::Toast);
            // A refusal must come before the switch: the grid is still in the default mode set at
            // the top of the loop.
            EXPECT_EQ(ViewportGridService::shared().currentViewportMode(), ViewportMode::Default);
        }
    }
}

} // namespace
