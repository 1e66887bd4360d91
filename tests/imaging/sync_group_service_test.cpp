// SyncGroupService: linked scrolling of stack viewports over the real store and the link toggle,
// and the groups the MPR and fusion views join and leave.
#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/StackViewportService.h"
#include "imaging/SyncGroupService.h"
#include "imaging/ViewportGridService.h"
#include "store/DicomStore.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "toolkit/rendering/RenderingEngine.h"
#include "toolkit/rendering/StackViewport.h"
#include "toolkit/sync/Synchronizers.h"
#include "toolservices/ToolbarService.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>

using namespace tavorin;
using namespace tavorin::test;

namespace {

SyncGroupService &sync() { return SyncGroupService::shared(); }

class SyncGroupServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        blockOn(ImagingEngineService::shared().init());
        blockOn(ViewportGridService::shared().init());
        blockOn(DicomStore::shared().init());
    }
};

// One study: 120 axial slices of 5 mm from the head down ("1.7.1"), 240 of 2.5 mm over the same
// range numbered from the feet up and 1 mm off the coarse grid ("1.7.2"), and 20 slices in
// another frame of reference ("1.7.3"), shown in a 1 x 2 grid whose views bind as StackView does.
class LinkedScrollingTest : public SyncGroupServiceTest {
protected:
    void SetUp() override {
        SyncGroupServiceTest::SetUp();
        for (const QByteArray &file : axialSeries("1.7.1", "1.7.0", coarse) + axialSeries("1.7.2", "1.7.0", fine) +
                                          axialSeries("1.7.3", "1.7.9", spaced(20, 0, -5)))
            blockOn(DicomStore::shared().addDicomBinary(file));
        blockOn(DisplaySetService::shared().init()); // which prefetches every new tree, as in the viewer
        blockOn(DisplaySetService::shared().refreshDataAndWait());
        // Every image prefetched, so every position is known: a target's turn is decided the
        // moment its source shows its new image. Counted image by image: the progress percentage
        // rounds 239 of 240 up to 100.
        ASSERT_TRUE(waitUntil(
            [] {
                const DisplaySetService &service = DisplaySetService::shared();
                const QList<SeriesPtr> all = service.allSeriesDisplaySets();
                return std::all_of(all.cbegin(), all.cend(), [&](const SeriesPtr &s) {
                    return service.imageCacheMap().value(s->id).size() == s->imageIdList.size();
                });
            },
            60000));
        ViewportGridService::shared().updateGrid({1, 2});
        for (int i = 0; i < 2; ++i) {
            items[i] = ViewportGridService::shared().getViewport(i == 0 ? "default-1-1" : "default-1-2");
            items[i]->element = &hosts[i];
            sync().useStackViewportSync(items[i], &views[i]);
        }
    }

    void show(int i, const QString &seriesUid) {
        blockOn(StackViewportService::shared().loadViewport(items[i], DisplaySetService::shared().getDisplaySetWidthId(seriesUid)));
    }
    toolkit::StackViewport *stack(int i) const { return stackViewportOf(items[i]); }
    // Scrolls viewport i until it shows the image; what the other one is asked to show by then.
    int scroll(int i, int index) {
        stack(i)->jumpToIndex(index);
        EXPECT_TRUE(waitUntil([&] { return stack(i)->currentImageIdIndex() == index; }));
        return stack(1 - i)->targetImageIdIndex();
    }
    // Scrolls viewport i of series `from` and expects the other, of series `to`, at the nearest
    // position: within half of its slice spacing.
    void expectFollowed(int i, int index, const QList<double> &from, const QList<double> &to) {
        const int expected = nearestIndex(to, from[index]);
        EXPECT_EQ(scroll(i, index), expected);
        ASSERT_TRUE(waitUntil([&] { return stack(1 - i)->currentImageIdIndex() == expected; }));
        const double z = stack(1 - i)->currentImage()->imagePositionPatient->at(2);
        EXPECT_LE(std::abs(z - from[index]), std::abs(to[1] - to[0]) / 2) << i << " at " << index;
    }

    const QList<double> coarse = spaced(120, 0, -5), fine = spaced(240, -598.5, 2.5);
    QWidget hosts[2];
    QObject views[2];
    ViewportItemPtr items[2];
};

TEST_F(LinkedScrollingTest, linked_viewports_follow_each_other_in_millimetres_and_unlinked_ones_scroll_alone) {
    ToolbarService &toolbar = ToolbarService::shared();
    ASSERT_TRUE(sync().isLinked());
    toolbar.clickToggleButton(toolbar.linkButton);
    EXPECT_FALSE(sync().isLinked());
    show(0, "1.7.1");
    show(1, "1.7.2");
    EXPECT_EQ(scroll(0, 37), 0);
    EXPECT_EQ(scroll(1, 200), 37);

    toolbar.clickToggleButton(toolbar.linkButton);
    expectFollowed(0, 38, coarse, fine);
    expectFollowed(1, 120, fine, coarse);
    expectFollowed(0, 119, coarse, fine);
    expectFollowed(1, 2, fine, coarse);

    toolbar.clickToggleButton(toolbar.linkButton);
    const int right = stack(1)->targetImageIdIndex();
    EXPECT_EQ(scroll(0, 3), right);
    const toolkit::Synchronizer *stackSync = toolkit::SynchronizerManager::get("stackImageSync");
    for (const ViewportItemPtr &item : items) {
        const toolkit::SyncMember member{ImagingEngineService::engineId, item->id()};
        EXPECT_FALSE(stackSync->isSource(member) || stackSync->isTarget(member));
    }
}

TEST_F(LinkedScrollingTest, a_reloaded_viewport_stays_linked_and_another_frame_of_reference_stays_put) {
    show(0, "1.7.1");
    show(1, "1.7.2");
    expectFollowed(1, 200, fine, coarse);
    show(1, "1.7.3"); // dropped on: the viewport is enabled anew
    EXPECT_EQ(scroll(0, 10), 0);
    show(1, "1.7.2"); // and back, where it was left
    EXPECT_EQ(stack(1)->currentImageIdIndex(), 200);
    expectFollowed(0, 50, coarse, fine);
    expectFollowed(1, 30, fine, coarse);
}

TEST_F(SyncGroupServiceTest, mpr_and_fusion_views_join_their_groups_and_leave_them_all_when_they_go) {
    toolkit::RenderingEngine *engine = ImagingEngineService::shared().getRenderingEngine();
    std::vector<std::unique_ptr<QObject>> views;
    QStringList ids;
    for (const auto &rows : {MPRViewportItem::allViewports(), FusionViewportItem::allViewports()})
        for (const auto &row : rows)
            for (const ViewportItemPtr &item : row) {
                views.push_back(std::make_unique<QObject>());
                if (item->mode == ViewportMode::Mpr)
                    sync().useMPRViewportSync(item, views.back().get());
                else
                    sync().useFusionViewportSync(item, views.back().get());
                // Volume viewports are not built yet: a stack viewport stands in under the item's id.
                engine->enableElement(std::make_unique<toolkit::StackViewport>(item->id(), nullptr));
                ids << item->id();
            }
    const QString ST = "source target", T = "target";
    const QMap<QString, QMap<QString, QString>> expected{
        {"ptWLSync", {{"mpr-1-1", ST}, {"mpr-1-2", ST}, {"mpr-1-3", ST}, {"fusion-1-2", ST}, {"fusion-2-2", ST}, {"fusion-2-1", T}}},
        {"ctWLSync", {{"fusion-1-1", ST}, {"fusion-2-1", T}}},
        {"axialSync", {{"fusion-1-1", ST}, {"fusion-1-2", ST}, {"fusion-2-1", ST}}},
    };
    const auto membership = [](const toolkit::Synchronizer *s, const QString &id) {
        const toolkit::SyncMember m{ImagingEngineService::engineId, id};
        return QStringList{s->isSource(m) ? "source" : "", s->isTarget(m) ? "target" : ""}.join(' ').trimmed();
    };
    for (auto group = expected.cbegin(); group != expected.cend(); ++group) {
        const toolkit::Synchronizer *s = toolkit::SynchronizerManager::get(group.key());
        ASSERT_TRUE(s) << group.key().toStdString();
        for (const QString &id : ids)
            EXPECT_EQ(membership(s, id), group->value(id)) << group.key().toStdString() << " " << id.toStdString();
    }
    const auto *ptSync = dynamic_cast<toolkit::VoiSynchronizer *>(toolkit::SynchronizerManager::get("ptWLSync"));
    ASSERT_TRUE(ptSync);
    EXPECT_FALSE(ptSync->options().syncInvertState || ptSync->options().syncColormap);
    EXPECT_TRUE(dynamic_cast<toolkit::CameraPositionSynchronizer *>(toolkit::SynchronizerManager::get("axialSync")));
    // The registered one, whatever type is asked for; an unknown type is refused.
    EXPECT_EQ(sync().getOrCreateSynchronizer(SyncGroupService::kCameraPosition, "ptWLSync"), ptSync);
    EXPECT_THROW(sync().getOrCreateSynchronizer("PAN", "panSync"), std::invalid_argument);

    const auto viewport = [&](const QString &id) { return static_cast<toolkit::StackViewport *>(engine->getViewport(id)); };
    const auto setWindow = [&](const QString &id, double center, double width) {
        viewport(id)->setProperties({toolkit::VoiRange{center, width}, false, std::nullopt});
    };
    setWindow("mpr-1-2", 3, 6);
    EXPECT_EQ(viewport("mpr-1-1")->voiRange(), (toolkit::VoiRange{3, 6}));
    EXPECT_EQ(viewport("mpr-1-3")->voiRange(), (toolkit::VoiRange{3, 6}));
    setWindow("fusion-1-1", 40, 400);
    EXPECT_EQ(viewport("fusion-2-1")->voiRange(), (toolkit::VoiRange{40, 400}));
    setWindow("fusion-2-1", 1, 2); // a target only: it changes no other
    EXPECT_EQ(viewport("fusion-1-1")->voiRange(), (toolkit::VoiRange{40, 400}));
    EXPECT_EQ(viewport("fusion-1-2")->voiRange(), (toolkit::VoiRange{3, 6}));
    viewport("fusion-1-2")->zoomBy(2);
    EXPECT_EQ(viewport("fusion-2-1")->camera().zoom, 2);
    EXPECT_EQ(viewport("fusion-1-1")->camera().zoom, 2);
    EXPECT_EQ(viewport("fusion-2-2")->camera().zoom, 1);

    views.clear(); // the views unmount
    for (const toolkit::Synchronizer *s : toolkit::SynchronizerManager::all())
        for (const QString &id : ids)
            EXPECT_EQ(membership(s, id), "") << s->id().toStdString() << " " << id.toStdString();
}

} // namespace
