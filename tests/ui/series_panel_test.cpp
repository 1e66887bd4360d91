// The series cells' rules: double click by viewport type and caching, ticks, delete, drag payload.
#include "app/Async.h"
#include "app/Errors.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/ViewportGridService.h"
#include "store/DicomStore.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "ui/series/SeriesPanel.h"

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;

namespace {

// Runs the series panel against the real shared services, which the fixture loads with two
// one-image series, a CT and a PT. The tests reach the cells through cell(), stand in for the
// arrival of images with cache(), and then click, drag, delete or rebuild. Results are read partly
// from the cells and partly from DisplaySetService and ViewportGridService, because a cell's
// action shows up there. A series has to be cached before its cell reacts to double clicks, ticks
// or drags.
class SeriesPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        blockOn(ImagingEngineService::shared().init());
        blockOn(ViewportGridService::shared().init());
        blockOn(DicomStore::shared().init());
        for (const QByteArray series : {"1.2.3.1", "1.2.3.2"}) {
            DicomFixture f;
            f.set(0x0020, 0x000E, series).set(0x0008, 0x0018, series + ".1").set(0x0008, 0x0060, series.endsWith('1') ? "CT" : "PT");
            blockOn(DicomStore::shared().addDicomBinary(f.bytes()));
        }
        blockOn(DisplaySetService::shared().refreshDataAndWait());
        panel = std::make_unique<SeriesPanel>();
    }

    // Takes the first study and indexes its cells unchecked, so the data must be loaded and the
    // study not collapsed.
    SeriesCell *cell(int i) const { return panel->studyCells().first()->cells().at(i); }
    // Reports the images one by one as cached without loading anything; this is what ends the
    // caching look.
    static void cache(const SeriesPtr &s) {
        for (const QString &id : s->imageIdList)
            DisplaySetService::shared().onImageCached(id);
    }

    std::unique_ptr<SeriesPanel> panel;
};

TEST_F(SeriesPanelTest, a_caching_series_ignores_double_clicks_ticks_and_drags_but_can_be_deleted) {
    SeriesCell *ct = cell(0);
    EXPECT_EQ(ct->property("look").toString(), "caching");
    ct->openSeries();
    EXPECT_NE(DisplaySetService::shared().selectedDisplaySetId(), ct->series()->id);
    ct->clickTick();
    EXPECT_FALSE(ct->series()->selected);
    EXPECT_TRUE(ct->dragPayload().isEmpty());

    cache(ct->series());
    // The look is read on the next line without waiting for events, so the cell is brought up to
    // date by hand.
    ct->refresh();
    EXPECT_NE(ct->property("look").toString(), "caching");
    EXPECT_EQ(ct->dragPayload(), ct->series()->imageIdList.first());
    // Two clicks, on and then off, show that the tick is a toggle.
    ct->clickTick();
    EXPECT_TRUE(ct->series()->selected);
    ct->clickTick();
    EXPECT_FALSE(ct->series()->selected);

    // The second series was never passed to cache(), so this deletes one that is still caching.
    DisplaySetService::shared().deleteDisplaySet(*cell(1)->series());
    ASSERT_EQ(panel->studyCells().first()->cells().size(), 1);
}

TEST_F(SeriesPanelTest, a_double_click_opens_the_series_by_the_type_of_the_selected_viewport) {
    // Listens from the start, so the single toast counted at the end also proves that opening in
    // the stack viewport gave none.
    RecordingSink sink;
    for (int i = 0; i < 2; ++i)
        cache(cell(i)->series());
    // A stack viewport without element: the series becomes current; the load fails quietly.
    cell(1)->openSeries();
    EXPECT_EQ(DisplaySetService::shared().selectedDisplaySetId(), cell(1)->series()->id);
    ASSERT_TRUE(waitUntil([&] { return cell(1)->property("look").toString() == "current"; }));

    // Fusion: ticks do not change; an unticked series gives the toast and still becomes current.
    ViewportGridService &grid = ViewportGridService::shared();
    grid.setModel(ViewportMode::Fusion);
    // Opening goes by the selected viewport, so the fusion one must be selected before the cell is
    // used.
    ASSERT_TRUE(waitUntil([&] { return grid.selectedViewport()->id() == "fusion-1-1"; }));
    cell(0)->clickTick();
    EXPECT_FALSE(cell(0)->series()->selected);
    cell(0)->openSeries();
    EXPECT_EQ(DisplaySetService::shared().selectedDisplaySetId(), cell(0)->series()->id);
    ASSERT_EQ(sink.toasts.size(), 1);
    // The grid service is shared, so the mode does not stay on fusion after this test.
    grid.setModel(ViewportMode::Default);
}

TEST_F(SeriesPanelTest, headers_keep_their_collapsed_state_and_cells_their_identity_across_rebuilds) {
    StudyCell *study = panel->studyCells().first();
    SeriesCell *first = study->cells().first();
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    // Compares pointers: the same widget must survive, not merely an equal one.
    EXPECT_EQ(panel->studyCells().first(), study);
    EXPECT_EQ(study->cells().first(), first); // the same series keeps its cell
    study->setCollapsed(true);
    EXPECT_TRUE(study->cells().isEmpty());
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    EXPECT_TRUE(panel->studyCells().first()->isCollapsed());
    study->setCollapsed(false);
    EXPECT_EQ(study->cells().size(), 2);

    // A study that moves to another place (files imported again) keeps its cells: the header
    // at that place takes them over, thumbnails and all.
    DicomFixture other;
    // A study UID of its own puts this file under a second header.
    other.set(0x0020, 0x000D, "7.7").set(0x0020, 0x000E, "7.7.1").set(0x0008, 0x0018, "7.7.1.1");
    blockOn(DicomStore::shared().addDicomBinary(other.bytes()));
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    ASSERT_EQ(panel->studyCells().size(), 2);
    // Keyed by series id, since positions are about to change.
    QHash<QString, SeriesCell *> before;
    for (StudyCell *s : panel->studyCells())
        for (SeriesCell *c : s->cells())
            before.insert(c->series()->id, c);
    // Reversing the shared list in place changes the service's own data but notifies nobody, so
    // the signal is emitted by hand.
    std::shared_ptr<StudyList> tree = DisplaySetService::shared().data();
    std::reverse(tree->begin(), tree->end());
    emit DisplaySetService::shared().allSeriesChanged();
    EXPECT_EQ(panel->studyCells().first()->cells().first()->series()->id, "7.7.1");
    // An id missing from the map yields null, so an unexpected series would fail here too.
    for (StudyCell *s : panel->studyCells())
        for (SeriesCell *c : s->cells())
            EXPECT_EQ(before.value(c->series()->id), c) << c->series()->id.toStdString();
}

} // namespace
