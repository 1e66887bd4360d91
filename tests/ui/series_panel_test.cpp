// The series cells' rules: double click by viewport type and while caching, ticks, delete, drag
// payload, a cell's own updates as its images are cached; the study search typed into its field.
#include "app/Async.h"
#include "app/Errors.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/ViewportGridService.h"
#include "store/DicomStore.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "ui/series/SeriesPanel.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QWindow>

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

TEST_F(SeriesPanelTest, a_caching_series_opens_and_drags_but_takes_no_tick_and_can_be_deleted) {
    SeriesCell *ct = cell(0);
    EXPECT_EQ(ct->property("look").toString(), "caching");
    // Its frames load on demand: it becomes current without waiting for the prefetch.
    ct->openSeries();
    EXPECT_EQ(DisplaySetService::shared().selectedDisplaySetId(), ct->series()->id);
    EXPECT_EQ(ct->dragPayload(), ct->series()->imageIdList.first());
    EXPECT_EQ(ct->property("look").toString(), "caching");
    ct->clickTick();
    EXPECT_FALSE(ct->series()->selected);

    cache(ct->series());
    ct->refresh();
    EXPECT_EQ(ct->property("look").toString(), "current");
    EXPECT_EQ(ct->dragPayload(), ct->series()->imageIdList.first());
    ct->clickTick();
    EXPECT_TRUE(ct->series()->selected);
    ct->clickTick();
    EXPECT_FALSE(ct->series()->selected);

    DisplaySetService::shared().deleteDisplaySet(*cell(1)->series());
    ASSERT_EQ(panel->studyCells().first()->cells().size(), 1);
}

// Counts, by Series Instance UID, the style changes of series cells and the paints of them or
// their children.
class CellEvents : public QObject {
public:
    QHash<QString, int> styled, painted;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() != QEvent::StyleChange && event->type() != QEvent::Paint)
            return false;
        for (QObject *o = watched; o; o = o->parent())
            if (auto *cell = qobject_cast<SeriesCell *>(o)) {
                const QString uid = cell->series()->SeriesInstanceUID;
                if (event->type() == QEvent::Paint)
                    ++painted[uid];
                else if (o == watched)
                    ++styled[uid];
                break;
            }
        return false;
    }
};

TEST_F(SeriesPanelTest, a_cached_image_updates_only_its_own_cell_and_restyles_it_only_when_its_look_changes) {
    // A study of its own: a series of four images and one of one.
    for (const QByteArray sop : {"4.4.1.1", "4.4.1.2", "4.4.1.3", "4.4.1.4", "4.4.2.1"}) {
        DicomFixture f;
        f.set(0x0020, 0x000D, "4.4").set(0x0020, 0x000E, sop.left(5)).set(0x0008, 0x0018, sop).set(0x0008, 0x0060, "CT");
        blockOn(DicomStore::shared().addDicomBinary(f.bytes()));
    }
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    panel->resize(300, 800);
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    const auto cellOf = [&](const QString &uid) -> SeriesCell * {
        for (StudyCell *study : panel->studyCells())
            for (SeriesCell *c : study->cells())
                if (c->series()->SeriesInstanceUID == uid)
                    return c;
        return nullptr;
    };
    const QString four = "4.4.1", one = "4.4.2";
    ASSERT_TRUE(cellOf(four) && cellOf(one));
    const QStringList images = cellOf(four)->series()->imageIdList;
    ASSERT_EQ(images.size(), 4);
    // The thumbnails first: their images arrive on their own.
    for (const QString &uid : {four, one})
        ASSERT_TRUE(waitUntil([&] { return !cellOf(uid)->findChild<QLabel *>("thumbnail")->pixmap().isNull(); })) << uid.toStdString();
    DisplaySetService::shared().selectDisplaySet(*cellOf(one)->series());
    CellEvents events;
    qApp->installEventFilter(&events);
    // Until the panel has painted what came before.
    ASSERT_TRUE(waitUntil([&] {
        events.painted.clear();
        events.styled.clear();
        QCoreApplication::processEvents();
        return events.painted.isEmpty() && events.styled.isEmpty();
    }));

    // Progress only: the cell of that series repaints, nothing is restyled, the other cell is
    // left alone.
    DisplaySetService::shared().onImageCached(images.at(1));
    DisplaySetService::shared().onImageCached(images.at(2));
    EXPECT_TRUE(waitUntil([&] { return events.painted.value(four) > 0; }));
    EXPECT_EQ(events.styled.value(four), 0);
    EXPECT_EQ(events.styled.value(one), 0);
    EXPECT_EQ(events.painted.value(one), 0);

    // Fully cached: the ring and the fading go, and the look stays; under the pointer, the cell
    // (and only it) is restyled.
    for (const QString &id : images)
        DisplaySetService::shared().onImageCached(id);
    EXPECT_TRUE(waitUntil([&] { return cellOf(four)->property("look").toString() == "resting"; }));
    EXPECT_EQ(cellOf(four)->graphicsEffect(), nullptr);
    EXPECT_EQ(events.styled.value(four), 0);
    SeriesCell *cell = cellOf(four);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), cell->mapToGlobal(QPointF(5, 5)));
    QCoreApplication::sendEvent(cell, &enter);
    EXPECT_GT(events.styled.value(four), 0);
    EXPECT_EQ(events.styled.value(one), 0);
    EXPECT_EQ(events.painted.value(one), 0);
    qApp->removeEventFilter(&events);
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

// Studies of their own, each with the patient fields the search reads from its file.
class StudySearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        blockOn(ImagingEngineService::shared().init());
        blockOn(ViewportGridService::shared().init());
        blockOn(DicomStore::shared().init());
        add("1.1", "DOE^JANE", "PID-1", "ACC-11", "20210307", "CT Chest", "CT");
        add("1.2", "ROE^RICHARD", "PID-2", "ACC-22", "20221130", "Brain", "MR");
        add("1.3", "DOE^JOHN", "PID-3", "ACC-33", "20190101", "Abdomen", "CT");
        blockOn(DisplaySetService::shared().refreshDataAndWait());
        panel = std::make_unique<SeriesPanel>();
        panel->resize(300, 800);
        panel->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
        field = panel->findChild<QLineEdit *>("studySearch");
        count = panel->findChild<QLabel *>("studyCount");
        order = panel->findChild<QComboBox *>("studyOrder");
        ASSERT_TRUE(field && count && order);
    }

    static void add(const QByteArray &study, const QByteArray &name, const QByteArray &id, const QByteArray &accession,
                    const QByteArray &date, const QByteArray &description, const QByteArray &modality) {
        DicomFixture f;
        f.set(0x0020, 0x000D, study).set(0x0020, 0x000E, study + ".1").set(0x0008, 0x0018, study + ".1.1");
        f.set(0x0010, 0x0010, name).set(0x0010, 0x0020, id).set(0x0008, 0x0050, accession);
        f.set(0x0008, 0x0020, date).set(0x0008, 0x0030, "080000").set(0x0008, 0x1030, description).set(0x0008, 0x0060, modality);
        blockOn(DicomStore::shared().addDicomBinary(f.bytes()));
    }

    // Keys as the window system delivers them, to the focused field.
    void type(const QString &text) const {
        for (QChar c : text)
            QTest::keyClick(panel->windowHandle(), c.toLatin1());
    }
    void backspace(int times) const {
        for (int i = 0; i < times; ++i)
            QTest::keyClick(panel->windowHandle(), Qt::Key_Backspace);
    }

    QStringList shown() const {
        QStringList uids;
        for (StudyCell *cell : panel->studyCells())
            uids << cell->study()->StudyInstanceUID;
        return uids;
    }

    std::unique_ptr<SeriesPanel> panel;
    QLineEdit *field = nullptr;
    QLabel *count = nullptr;
    QComboBox *order = nullptr;
};

TEST_F(StudySearchTest, typing_filters_the_list_and_its_count_and_a_new_tree_is_searched_again) {
    EXPECT_EQ(shown(), (QStringList{"1.1", "1.2", "1.3"}));
    EXPECT_EQ(count->text(), "3 of 3 studies");
    field->setFocus();
    type("doe");
    EXPECT_EQ(field->text(), "doe");
    EXPECT_EQ(shown(), (QStringList{"1.1", "1.3"}));
    EXPECT_EQ(count->text(), "2 of 3 studies");
    // The header names the patient the search found.
    EXPECT_EQ(panel->studyCells().first()->findChild<QLabel *>("studyPatient")->text(), "DOE JANE  PID-1");
    type(" 2021");
    EXPECT_EQ(shown(), (QStringList{"1.1"}));
    EXPECT_EQ(count->text(), "1 of 3 studies");

    // Studies arriving while the field holds a search: the new tree is searched with it.
    add("1.4", "DOE^ANN", "PID-4", "ACC-44", "20210815", "Knee", "MR");
    add("1.5", "POE^EDGAR", "PID-5", "ACC-55", "20210101", "Hand", "CR");
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    EXPECT_EQ(field->text(), "doe 2021");
    EXPECT_EQ(shown(), (QStringList{"1.1", "1.4"}));
    EXPECT_EQ(count->text(), "2 of 5 studies");

    backspace(5);
    EXPECT_EQ(shown(), (QStringList{"1.1", "1.3", "1.4"}));
    type(" mr");
    EXPECT_EQ(shown(), (QStringList{"1.4"}));
    backspace(7);
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_EQ(shown(), (QStringList{"1.1", "1.2", "1.3", "1.4", "1.5"}));
    EXPECT_EQ(count->text(), "5 of 5 studies");
    type("acc-22");
    EXPECT_EQ(shown(), (QStringList{"1.2"}));
}

TEST_F(StudySearchTest, the_order_chosen_by_keys_holds_across_a_refresh_and_a_collapsed_study_stays_collapsed_when_it_moves) {
    panel->studyCells().at(2)->setCollapsed(true); // 1.3
    order->setFocus();
    QTest::keyClick(panel->windowHandle(), Qt::Key_Down); // newest first
    EXPECT_EQ(shown(), (QStringList{"1.2", "1.1", "1.3"}));
    EXPECT_TRUE(panel->studyCells().at(2)->isCollapsed());
    EXPECT_FALSE(panel->studyCells().at(0)->isCollapsed());
    add("1.4", "ADAMS^AL", "PID-4", "ACC-44", "20240101", "Knee", "MR");
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    EXPECT_EQ(shown(), (QStringList{"1.4", "1.2", "1.1", "1.3"}));
    QTest::keyClick(panel->windowHandle(), Qt::Key_Down); // oldest first
    EXPECT_EQ(shown(), (QStringList{"1.3", "1.1", "1.2", "1.4"}));
    QTest::keyClick(panel->windowHandle(), Qt::Key_Down); // by patient name
    EXPECT_EQ(shown(), (QStringList{"1.4", "1.1", "1.3", "1.2"}));
    EXPECT_EQ(count->text(), "4 of 4 studies");
}

} // namespace
