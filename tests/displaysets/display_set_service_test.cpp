// DisplaySetService over the real store and the real image cache.
#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/ImagingEngineService.h"
#include "store/DicomStore.h"
#include "store/FileImport.h"
#include "store/StoreImageAccess.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "toolkit/dicom/DicomFile.h"
#include "toolkit/loading/Events.h"
#include "toolkit/loading/ImageCache.h"
#include "toolkit/loading/RequestPool.h"

#include <QFile>
#include <QSignalSpy>

#include <sqlite3.h>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;

namespace {

class DisplaySetServiceTest : public ::testing::Test {
protected:
    // The engine and the store are initialised before every test body, each one waited for, so the
    // tests can add instances at once. The display set service is left alone here: a test that
    // needs its init() calls it itself.
    void SetUp() override {
        blockOn(ImagingEngineService::shared().init());
        blockOn(DicomStore::shared().init());
    }

    // Writes one instance and waits until the store has it. The defaults put it in study 1.2.3 as
    // instance number 1, so a test names just the UIDs that matter to it.
    static void store(const QByteArray &series, const QByteArray &sop, const QByteArray &study = "1.2.3",
                      const QByteArray &instanceNumber = "1") {
        DicomFixture f;
        f.set(0x0020, 0x000D, study).set(0x0020, 0x000E, series).set(0x0008, 0x0018, sop).set(0x0020, 0x0013, instanceNumber);
        blockOn(DicomStore::shared().addDicomBinary(f.bytes()));
    }

    static DisplaySetService &service() { return DisplaySetService::shared(); }

    // Refreshes and waits for the new tree.
    static void refresh() { blockOn(service().refreshDataAndWait()); }

    // Flattens the tree into series ids in tree order, so one comparison checks both which series
    // are there and where they stand.
    static QStringList seriesIds() {
        QStringList ids;
        for (const SeriesPtr &s : service().allSeriesDisplaySets())
            ids << s->id;
        return ids;
    }
};

TEST_F(DisplaySetServiceTest, an_empty_store_gives_an_empty_tree_and_no_selection) {
    // Before the first read data() is null; after a read of an empty store it is a list without
    // studies. The test needs a service that has not read anything yet.
    EXPECT_FALSE(service().data());
    // The spy has to exist before init(), or the signal for the first tree could pass unseen.
    QSignalSpy replaced(&service(), &DisplaySetService::dataReplaced);
    blockOn(service().init());
    ASSERT_TRUE(waitUntil([&] { return replaced.size() == 1; }));
    ASSERT_TRUE(service().data());
    EXPECT_TRUE(service().data()->isEmpty());
    EXPECT_FALSE(service().selectedDisplaySetId());
    EXPECT_TRUE(service().getSelectedDisplaySets().isEmpty());
}

TEST_F(DisplaySetServiceTest, the_first_series_is_selected_once_per_run) {
    blockOn(service().init());
    // The first, still empty tree must be in before anything is stored. The selection is therefore
    // made by the later refresh, not by the initial read.
    ASSERT_TRUE(waitUntil([&] { return bool(service().data()); }));
    store("1.2.3.8", "8.1");
    store("1.2.3.9", "9.1");
    refresh();
    ASSERT_EQ(service().selectedDisplaySetId(), QString("1.2.3.8"));
    EXPECT_EQ(service().getSelectedDisplaySet()->id, "1.2.3.8");

    // Deleting the selected series leaves the id; nothing is selected automatically afterwards.
    service().deleteDisplaySet(*service().getSelectedDisplaySet());
    // The lookup goes through the current tree, so it finds nothing although the selected id is
    // still set.
    EXPECT_FALSE(service().getSelectedDisplaySet());
    DicomStore::shared().flush();
    store("1.2.3.7", "7.1");
    refresh();
    EXPECT_EQ(seriesIds(), (QStringList{"1.2.3.7", "1.2.3.9"}));
    EXPECT_EQ(service().selectedDisplaySetId(), QString("1.2.3.8"));
}

TEST_F(DisplaySetServiceTest, deletion_changes_the_current_lists_in_place) {
    store("1.2.3.4", "4.1", "1.2.3");
    store("1.2.3.5", "5.1", "1.2.3");
    store("2.2.3.4", "6.1", "2.2.3");
    refresh();
    // Holding the shared pointer lets the test tell a list edited in place from a new list with
    // equal content.
    const std::shared_ptr<StudyList> tree = service().data();
    ASSERT_EQ(tree->size(), 2);
    QSignalSpy replaced(&service(), &DisplaySetService::dataReplaced);
    QSignalSpy changed(&service(), &DisplaySetService::contentChanged);

    service().deleteDisplaySet(*service().getDisplaySetWidthId("1.2.3.4"));
    EXPECT_EQ(service().data(), tree);
    EXPECT_EQ(tree->first()->seriesList.size(), 1);
    // The last series takes its study with it.
    service().deleteDisplaySet(*service().getDisplaySetWidthId("2.2.3.4"));
    EXPECT_EQ(tree->size(), 1);
    EXPECT_EQ(replaced.size(), 0);
    // One contentChanged per deletion and no dataReplaced: holders of the tree keep their pointer
    // and redraw from it.
    EXPECT_EQ(changed.size(), 2);

    // The store follows without being waited for.
    DicomStore::shared().flush();
    refresh();
    EXPECT_EQ(seriesIds(), QStringList{"1.2.3.5"});

    // Without the study: a plain error.
    SeriesDisplaySet stranger;
    stranger.StudyInstanceUID = "9.9";
    EXPECT_THROW(service().deleteDisplaySet(stranger), DisplaySetError);
}

TEST_F(DisplaySetServiceTest, deletions_open_for_undo_come_back_in_tree_order_and_stay_out_of_new_reads) {
    store("1.2.3.1", "1.1", "1.2.3");
    store("1.2.3.2", "2.1", "1.2.3");
    store("1.2.3.3", "3.1", "1.2.3");
    store("2.2.3.1", "4.1", "2.2.3");
    store("3.2.3.1", "5.1", "3.2.3");
    refresh();
    const QStringList all{"1.2.3.1", "1.2.3.2", "1.2.3.3", "2.2.3.1", "3.2.3.1"};
    ASSERT_EQ(seriesIds(), all);
    const auto remove = [](const char *id) { return service().deleteDisplaySet(*service().getDisplaySetWidthId(id)); };

    // Undone in the order they were made (not the reverse): each goes back to its own place,
    // whole studies included.
    const quint64 a = remove("1.2.3.1"), b = remove("1.2.3.2"), c = remove("2.2.3.1"), d = remove("3.2.3.1");
    EXPECT_EQ(seriesIds(), QStringList{"1.2.3.3"});
    for (const quint64 ticket : {a, b, c, d})
        EXPECT_TRUE(service().undoDeletion(ticket));
    EXPECT_EQ(seriesIds(), all);
    EXPECT_EQ(service().data()->size(), 3);

    // A deletion made while a tree is being read stays out of that tree and comes back once.
    QCoro::Task<> reading = service().refreshDataAndWait();
    const quint64 late = remove("2.2.3.1");
    blockOn(std::move(reading));
    EXPECT_EQ(seriesIds(), (QStringList{"1.2.3.1", "1.2.3.2", "1.2.3.3", "3.2.3.1"}));
    // The deletion came after the read began, so that read did not carry it out and its ticket is
    // still good.
    EXPECT_TRUE(service().undoDeletion(late));
    EXPECT_EQ(seriesIds(), all);
    EXPECT_EQ(service().data()->size(), 3);

    // An image cached while its series is out still counts once it is back.
    const quint64 out = remove("1.2.3.3");
    // The series is not in the tree at this moment, yet the call neither throws nor loses the
    // image. It holds a single image, so one report makes it complete.
    service().onImageCached(storeImageId("1.2.3", "1.2.3.3", "3.1", 0));
    EXPECT_TRUE(service().undoDeletion(out));
    EXPECT_TRUE(service().getDisplaySetWidthId("1.2.3.3")->cachedDone());

    // A read of the tree carries out what is pending: it cannot be undone any more.
    QSignalSpy committed(&service(), &DisplaySetService::deletionCommitted);
    // The four earlier deletions and the two after them were undone, so this is the one deletion
    // left for the refresh to commit.
    const quint64 last = remove("1.2.3.1");
    refresh();
    EXPECT_EQ(committed.size(), 1);
    EXPECT_FALSE(service().undoDeletion(last));
    EXPECT_FALSE(blockOn(DicomStore::shared().hasBinary("1.1")));
}

TEST_F(DisplaySetServiceTest, each_study_names_its_patient_from_one_file_read_once_per_run) {
    for (const QByteArray study : {"5.1", "5.2"}) {
        DicomFixture f;
        f.set(0x0020, 0x000D, study).set(0x0020, 0x000E, study + ".1").set(0x0008, 0x0018, study + ".1.1");
        f.set(0x0010, 0x0010, "PATIENT^" + study).set(0x0010, 0x0020, "ID" + study).set(0x0008, 0x0050, "ACC" + study);
        blockOn(DicomStore::shared().addDicomBinary(f.bytes()));
    }
    store("5.2.2", "5.2.2.1", "5.2"); // a second series of 5.2: its study is still read once
    const std::uint64_t before = toolkit::DicomFile::parses();
    blockOn(service().refreshDataAndWait());
    EXPECT_EQ(toolkit::DicomFile::parses() - before, 2u);
    ASSERT_EQ(service().data()->size(), 2);
    const StudyDisplaySet &first = *service().data()->first();
    EXPECT_EQ(first.patientName, "PATIENT^5.1");
    EXPECT_EQ(first.patientId, "ID5.1");
    EXPECT_EQ(first.accessionNumber, "ACC5.1");

    store("5.3.1", "5.3.1.1", "5.3"); // no patient fields at all
    const std::uint64_t again = toolkit::DicomFile::parses();
    blockOn(service().refreshDataAndWait());
    EXPECT_EQ(toolkit::DicomFile::parses() - again, 1u); // the new study's file only
    ASSERT_EQ(service().data()->size(), 3);
    EXPECT_EQ(service().data()->at(1)->patientName, "PATIENT^5.2");
    EXPECT_FALSE(service().data()->at(2)->patientName || service().data()->at(2)->accessionNumber);
}

TEST_F(DisplaySetServiceTest, progress_follows_the_cache_and_survives_refreshes) {
    for (int i = 0; i < 8; ++i)
        store("1.2.3.4", "4." + QByteArray::number(i), "1.2.3", QByteArray::number(i + 1));
    refresh();
    // One image of eight is 12.5 percent, which rounds up to 13. Counting the repeated report
    // would give 25.
    SeriesPtr series = service().getDisplaySetWidthId("1.2.3.4");
    service().onImageCached(series->imageIdList[0]);
    service().onImageCached(series->imageIdList[0]); // the same image counts once
    EXPECT_EQ(series->cachedProgress, 13);
    service().setSelected(series, true);
    EXPECT_EQ(service().getSelectedDisplaySets().size(), 1);

    refresh();
    SeriesPtr again = service().getDisplaySetWidthId("1.2.3.4");
    // A refresh builds new series objects. Progress is carried over to them, but the selected flag
    // starts again at false, so a pointer kept from before the refresh goes stale.
    EXPECT_NE(again, series);
    EXPECT_EQ(again->cachedProgress, 13);
    EXPECT_FALSE(again->selected);
    // The first id was counted before the refresh and is reported again here; the other seven
    // bring the series to eight of eight.
    for (const QString &id : again->imageIdList)
        service().onImageCached(id);
    EXPECT_TRUE(again->cachedDone());

    // A series the service has never known is an error, unlike one that is merely out of the tree
    // awaiting undo.
    EXPECT_THROW(service().onImageCached(storeImageId("9", "9", "9", 0)), DisplaySetError);
}

// A file whose Number of Frames its pixel data cannot hold is imported with the count it holds,
// the import says so, and the tree makes one image id per frame that is there.
TEST_F(DisplaySetServiceTest, an_absurd_frame_count_is_corrected_on_import_and_the_tree_stays_small) {
    blockOn(service().init());
    ASSERT_TRUE(waitUntil([&] { return bool(service().data()); }));
    const QString path = QStringLiteral(TAVORIN_FRAME_COUNTS "/nframes-2147483647.dcm");
    ImportQueue queue;
    QSignalSpy corrected(&queue, &ImportQueue::fileCorrected);
    QSignalSpy stored(&queue, &ImportQueue::fileStored);
    queue.enqueue(path);
    ASSERT_TRUE(waitUntil([&] { return stored.size() == 1; }));
    ASSERT_EQ(corrected.size(), 1);
    EXPECT_EQ(corrected.first().at(0).toString(), path);
    EXPECT_EQ(corrected.first().at(1).toString(),
              "Number of Frames 2147483647 corrected to 1: the pixel data holds 1 frame");

    const QList<DicomTagRecord> rows = blockOn(DicomStore::shared().getAllIndexedDBDicomTags());
    ASSERT_EQ(rows.size(), 1);
    ASSERT_EQ(rows.first().frame, 1); // the tree below would not end otherwise
    EXPECT_EQ(rows.first().NumberOfFrames, 1.0);
    refresh();
    const SeriesPtr series = service().getDisplaySetWidthId("1.2.3.999.1");
    ASSERT_TRUE(series);
    EXPECT_EQ(series->imageIdList.size(), 1);
}

// A store that an earlier import left with the count as declared is mended when it is opened,
// so the tree again makes one image id per frame that is there.
TEST_F(DisplaySetServiceTest, a_store_holding_an_absurd_frame_count_from_before_is_mended_when_opened) {
    QFile crash(QStringLiteral(TAVORIN_FRAME_COUNTS "/nframes-2147483647.dcm"));
    ASSERT_TRUE(crash.open(QIODevice::ReadOnly));
    const QString sop = blockOn(DicomStore::shared().addDicomBinary(crash.readAll()));
    DicomStore::shared().flush();
    const QString path = DicomStore::shared().path();
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    const std::string old = "UPDATE dicomTags SET NumberOfFrames = 2147483647, frame = 1000000000 WHERE SOPInstanceUID = '" +
                            sop.toStdString() + "'; PRAGMA user_version = 1";
    EXPECT_EQ(sqlite3_exec(db, old.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    DicomStore::shared().setPath(path); // as the next start of the program opens it
    const QList<DicomTagRecord> rows = blockOn(DicomStore::shared().getAllIndexedDBDicomTags());
    ASSERT_EQ(rows.size(), 1);
    ASSERT_EQ(rows.first().frameCount(), 1); // the tree below would not end otherwise
    blockOn(service().init());
    ASSERT_TRUE(waitUntil([&] { return bool(service().data()); }));
    const SeriesPtr series = service().getDisplaySetWidthId("1.2.3.999.1");
    ASSERT_TRUE(series);
    EXPECT_EQ(series->imageIdList.size(), 1);
}

TEST_F(DisplaySetServiceTest, a_replaced_tree_is_prefetched_and_lookups_find_its_rows) {
    blockOn(service().init());
    ASSERT_TRUE(waitUntil([&] { return bool(service().data()); }));
    // Instance numbers run against the SOP order, so viewing order puts 4.2 first while the store
    // lists 4.1 first.
    store("1.2.3.4", "4.1", "1.2.3", "2");
    store("1.2.3.4", "4.2", "1.2.3", "1");
    refresh();
    const SeriesPtr series = service().getDisplaySetWidthId("1.2.3.4");
    ASSERT_TRUE(series);
    // Nothing in the test asks for the images: the replaced tree alone must get them loaded, which
    // happens in the background and gets a longer limit.
    ASSERT_TRUE(waitUntil([&] { return series->cachedDone(); }, 10000));
    for (const QString &id : series->imageIdList)
        EXPECT_TRUE(toolkit::ImageCache::shared().contains(id));

    const QString first = series->imageIdList.first();
    EXPECT_EQ(service().getDisplaySetWithImageId(first), series);
    EXPECT_EQ(*service().getInstanceWithImageId(first)->SOPInstanceUID, "4.2");
    // Both misses give null instead of throwing. The first has a known series with an unknown
    // instance, the second an existing SOP UID under a series that is not in the tree.
    EXPECT_FALSE(service().getInstanceWithImageId(storeImageId("1.2.3", "1.2.3.4", "4.9", 0)));
    EXPECT_FALSE(service().getDisplaySetWithImageId(storeImageId("1.2.3", "1.2.9", "4.1", 0)));
}

// A store larger than the image cache: the prefetch keeps what it decoded first and stops, and
// the rings count what the cache holds, also after a viewed image evicts some.
TEST_F(DisplaySetServiceTest, the_prefetch_stops_at_a_full_cache_and_progress_counts_what_is_held) {
    using namespace toolkit;
    for (int i = 0; i < 4; ++i) {
        store("1.2.3.4", "4." + QByteArray::number(i), "1.2.3", QByteArray::number(i + 1));
        store("1.2.3.5", "5." + QByteArray::number(i), "1.2.3", QByteArray::number(i + 1));
    }
    store("1.2.3.6", "6.1");
    ImageCache &cache = ImageCache::shared();
    const QString probe = storeImageId("1.2.3", "1.2.3.6", "6.1", 0);
    blockOn(cache.loadAndCacheImage(probe));
    const qint64 one = cache.cacheSizeBytes();
    cache.purge();
    cache.setMaximumSizeBytes(5 * one);
    RequestPool::shared().setMaxSimultaneousRequests(RequestType::Prefetch, 1); // a fixed order
    QSignalSpy evicted(&Events::shared(), &Events::imageCacheImageRemoved);
    QSignalSpy stopped(&ImagingEngineService::shared(), &ImagingEngineService::prefetchStoppedAtFullCache);

    blockOn(service().init());
    ASSERT_TRUE(waitUntil([&] { return bool(service().data()); }));
    const SeriesPtr a = service().getDisplaySetWidthId("1.2.3.4");
    const SeriesPtr b = service().getDisplaySetWidthId("1.2.3.5");
    const SeriesPtr c = service().getDisplaySetWidthId("1.2.3.6");
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(waitUntil([&] {
        return RequestPool::shared().running(RequestType::Prefetch) == 0 && RequestPool::shared().queued(RequestType::Prefetch) == 0;
    }, 20000));
    EXPECT_EQ(evicted.count(), 0);
    EXPECT_EQ(cache.imageCount(), 5);
    ASSERT_EQ(stopped.count(), 1);
    EXPECT_EQ(stopped.first().first().toInt(), 5);
    EXPECT_TRUE(a->cachedDone());
    EXPECT_EQ(b->cachedProgress, 25);
    EXPECT_EQ(c->cachedProgress, 0);
    EXPECT_TRUE(cache.contains(b->imageIdList[0]));
    EXPECT_FALSE(cache.contains(b->imageIdList[1]));

    // Viewing the last series evicts the least recently used image: a's first.
    blockOn(cache.loadAndCacheImage(c->imageIdList[0]));
    EXPECT_EQ(evicted.count(), 1);
    EXPECT_FALSE(a->cachedDone());
    EXPECT_EQ(a->cachedProgress, 75);
    EXPECT_TRUE(c->cachedDone());
    EXPECT_EQ(service().imageCacheMap().value(a->id).size(), 3);
    refresh();
    EXPECT_EQ(service().getDisplaySetWidthId("1.2.3.4")->cachedProgress, 75);
}

// What the viewports show is prefetched first, then the selected series, then the tree in order.
TEST_F(DisplaySetServiceTest, the_prefetch_takes_the_series_on_screen_then_the_selected_then_tree_order) {
    for (const QByteArray series : {"1.2.3.1", "1.2.3.2", "1.2.3.3", "1.2.3.4"})
        store(series, series + ".1");
    blockOn(service().init());
    ASSERT_TRUE(waitUntil([&] { return bool(service().data()); }));
    service().selectDisplaySet(*service().getDisplaySetWidthId("1.2.3.2"));
    service().setOnScreenIds([] { return QStringList{"1.2.3.4", "9.9", "1.2.3.2"}; });
    QSignalSpy wanted(&service(), &DisplaySetService::prefetchWanted);
    refresh();
    ASSERT_EQ(wanted.count(), 1);
    const QStringList ids = wanted.first().first().toStringList();
    QStringList order;
    for (const QString &id : ids)
        order << service().getDisplaySetWithImageId(id)->id;
    EXPECT_EQ(order, (QStringList{"1.2.3.4", "1.2.3.2", "1.2.3.1", "1.2.3.3"}));
    EXPECT_FALSE(wanted.first().at(1).toBool());

    // A series selected later goes ahead of what is still queued; a cached one is not asked again.
    toolkit::RequestPool &pool = toolkit::RequestPool::shared();
    ASSERT_TRUE(waitUntil([&] { return pool.running(toolkit::RequestType::Prefetch) == 0 && pool.queued(toolkit::RequestType::Prefetch) == 0; }, 10000));
    toolkit::ImageCache::shared().purge();
    const SeriesPtr third = service().getDisplaySetWidthId("1.2.3.3");
    EXPECT_EQ(third->cachedProgress, 0);
    service().selectDisplaySet(*third);
    ASSERT_EQ(wanted.count(), 2);
    EXPECT_EQ(wanted.at(1).at(0).toStringList(), third->imageIdList);
    EXPECT_TRUE(wanted.at(1).at(1).toBool());
    ASSERT_TRUE(waitUntil([&] { return third->cachedDone(); }, 10000));
    service().selectDisplaySet(*service().getDisplaySetWidthId("1.2.3.1"));
    EXPECT_EQ(wanted.count(), 3);
    service().selectDisplaySet(*third);
    EXPECT_EQ(wanted.count(), 3);
    service().setOnScreenIds({});
}

} // namespace
