// Viewport items of every mode and the grid service.
#include "imaging/MPRViewportService.h"
#include "imaging/StackViewportService.h"
#include "imaging/ViewportGridService.h"
#include "imaging/ViewportItem.h"
#include "support/TestSupport.h"

#include "toolkit/annotations/Annotation.h"

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;

namespace {

QStringList idsOf(const QList<ViewportItemPtr> &items) {
    QStringList ids;
    for (const auto &item : items)
        ids << item->id();
    return ids;
}

SeriesPtr series(const QString &id, const QString &modality) {
    auto s = std::make_shared<SeriesDisplaySet>();
    s->id = s->SeriesInstanceUID = id;
    s->Modality = modality;
    s->imageIdList = {"wadouri:indexedDB://1/" + id + "/1?frame=0"};
    return s;
}

TEST(ViewportItemTest, items_know_their_ids_groups_and_backgrounds) {
    const auto stack = StackViewportItem::allViewports();
    ASSERT_EQ(stack.size(), 3);
    EXPECT_EQ(stack[2][1]->id(), "default-3-2");
    EXPECT_EQ(stack[2][1]->toolGroupId, "normal");
    EXPECT_FALSE(stack[2][1]->includeImageId("wadouri:indexedDB://1/2/3?frame=0"));
    EXPECT_EQ(stack[0][0]->defaultPublicViewportInput().type, ViewportType::Stack);

    const auto mpr = MPRViewportItem::allViewports();
    EXPECT_EQ(idsOf(mpr[0]), (QStringList{"mpr-1-1", "mpr-1-2", "mpr-1-3"}));
    auto *axial = static_cast<MPRViewportItem *>(mpr[0][0].get());
    axial->displaySetList = QList<SeriesPtr>{series("pt", "PT")};
    EXPECT_TRUE(axial->invert());
    EXPECT_EQ(*axial->voiRange(), (VoiRangeBounds{0, 4}));
    EXPECT_EQ(axial->defaultBackground(), (std::array<double, 3>{1, 1, 1}));
    axial->displaySetList = QList<SeriesPtr>{series("ct", "CT")};
    EXPECT_FALSE(axial->invert());
    EXPECT_EQ(axial->defaultBackground(), viewportBackground());

    const auto fusion = FusionViewportItem::allViewports();
    const struct {
        int r, c;
        const char *id, *group;
        bool white;
    } table[] = {{0, 0, "fusion-1-1", "fusion", false}, {0, 1, "fusion-1-2", "fusion", true},
                 {1, 0, "fusion-2-1", "fusion", false}, {1, 1, "fusion-2-2", "mip", true}};
    for (const auto &row : table) {
        const auto &item = fusion[row.r][row.c];
        EXPECT_EQ(item->id(), row.id);
        EXPECT_EQ(item->toolGroupId, row.group) << row.id;
        EXPECT_EQ(item->defaultBackground(), viewportBackground(row.white)) << row.id;
    }
    auto *fused = static_cast<FusionViewportItem *>(fusion[1][0].get());
    fused->displaySetList = QList<SeriesPtr>{series("ct", "CT"), series("pt", "PT")};
    EXPECT_EQ(fused->displaySet()->id, "pt");
    EXPECT_TRUE(fused->includeImageId("wadouri:indexedDB://1/pt/1?frame=0"));
    EXPECT_EQ(static_cast<FusionViewportItem *>(fusion[1][1].get())->blendMode(), BlendMode::MaximumIntensity);

    ThreeDViewportItem threeD;
    EXPECT_EQ(threeD.id(), "threeD-1-1");
    EXPECT_EQ(threeD.preset, "CT-AAA");
    threeD.setPreset("CT-Bone");
    EXPECT_EQ(threeD.preset, "CT-Bone");

    EXPECT_EQ(viewportBackground(), (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(hexToUnitRgb("#FF8000"), (std::array<double, 3>{1, 128 / 255.0, 0}));
    EXPECT_EQ(voiRangeOfWindow(40, 400), (VoiRangeBounds{-160, 239}));
}

TEST(ViewportGridTest, starts_in_default_mode_with_one_viewport) {
    ViewportGridService &grid = ViewportGridService::shared();
    EXPECT_EQ(grid.currentViewportMode(), ViewportMode::Default);
    EXPECT_EQ(idsOf(grid.getCurrentViewportList()), QStringList{"default-1-1"});
    EXPECT_EQ(grid.selectedViewport()->id(), "default-1-1");
    EXPECT_FALSE(grid.isSingleViewerMode());
    EXPECT_EQ(grid.getViewportsForMode(ViewportMode::Default).size(), 9);
}

TEST(ViewportGridTest, update_grid_shows_the_top_left_block_in_row_order) {
    ViewportGridService &grid = ViewportGridService::shared();
    grid.updateGrid({2, 3});
    EXPECT_EQ(idsOf(grid.getCurrentViewportList()),
              (QStringList{"default-1-1", "default-1-2", "default-1-3", "default-2-1", "default-2-2", "default-2-3"}));
    // Single-viewer mode: not in a 1 x 1 grid; on and off in a larger one.
    grid.updateGrid({1, 1});
    grid.toggleSingleViewerMode();
    EXPECT_FALSE(grid.isSingleViewerMode());
    grid.updateGrid({2, 2});
    grid.toggleSingleViewerMode();
    EXPECT_TRUE(grid.isSingleViewerMode());
    grid.toggleSingleViewerMode();
    EXPECT_FALSE(grid.isSingleViewerMode());

    grid.setModel(ViewportMode::Mpr);
    EXPECT_THROW(grid.updateGrid({1, 1}), ViewportGridError);
    EXPECT_EQ(grid.currentGrid(ViewportMode::Default), (ViewportGridCell{2, 2}));
    EXPECT_EQ(grid.currentGrid(ViewportMode::Mpr), (ViewportGridCell{1, 3}));
}

TEST(ViewportGridTest, finds_items_by_id) {
    ViewportGridService &grid = ViewportGridService::shared();
    const ViewportItemPtr mip = grid.getViewport("fusion-2-2");
    ASSERT_TRUE(mip);
    EXPECT_TRUE(static_cast<FusionViewportItem *>(mip.get())->isMip);
    EXPECT_EQ(static_cast<MPRViewportItem *>(grid.getViewport("mpr-1-3").get())->orientationAxis, Orientation::Sagittal);
    EXPECT_FALSE(grid.getViewport("default-4-1"));
    EXPECT_FALSE(grid.getViewport("stack-1-1"));
    EXPECT_THROW(grid.getViewport("default"), ViewportGridError);
}

TEST(ViewportGridTest, a_mode_change_selects_the_new_modes_first_viewport_and_drops_statistics) {
    ViewportGridService &grid = ViewportGridService::shared();
    toolkit::Annotation drawn;
    drawn.statistics.insert("image", {{"length", 3.0}});
    const toolkit::AnnotationPtr a = toolkit::AnnotationState::shared().add(drawn);
    grid.setModel(ViewportMode::Mpr);
    EXPECT_EQ(grid.selectedViewport()->id(), "default-1-1"); // until the next UI update
    ASSERT_TRUE(waitUntil([&] { return grid.selectedViewport()->id() == "mpr-1-1"; }));
    EXPECT_EQ(idsOf(grid.getCurrentViewportList()), (QStringList{"mpr-1-1", "mpr-1-2", "mpr-1-3"}));
    EXPECT_EQ(&grid.getViewportService(), &MPRViewportService::shared());
    // Statistics were computed for the old mode's targets.
    EXPECT_TRUE(a->statistics.isEmpty());
    toolkit::AnnotationState::shared().removeAll();
    grid.setModel(ViewportMode::Default);
    ASSERT_TRUE(waitUntil([&] { return grid.selectedViewport()->id() == "default-1-1"; }));
    EXPECT_EQ(&grid.getViewportService(), &StackViewportService::shared());
}

} // namespace
