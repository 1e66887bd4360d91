#include "app/Async.h"
#include "store/DicomStore.h"
#include "store/TagReader.h"
#include "toolkit/dicom/DicomFile.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"

#include <QCoroTask>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <tuple>

using namespace tavorin;
using namespace tavorin::test;

namespace {

DicomStore &store() {
    static bool ready = [] {
        blockOn(DicomStore::shared().init());
        return true;
    }();
    Q_UNUSED(ready);
    return DicomStore::shared();
}

QByteArray instance(const char *sop, const char *series = "1.2.3.4") {
    DicomFixture f;
    f.set(0x0008, 0x0018, sop).set(0x0020, 0x000E, series);
    return f.bytes();
}

StoreCheck counts() { return blockOn(store().check()); }

// The one integer that `sql` gives, read from the database file with a connection of its own,
// as another program would; -1 when it gives none.
qint64 scalar(const QString &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    const qint64 value = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return value;
}

// Runs `sql` on the database file with a connection of its own, as another program would.
void execute(const QString &path, const char *sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    char *error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

qint64 rowCount(const char *table) {
    store().flush();
    return scalar(store().path(), std::string("SELECT count(*) FROM ") + table);
}

// The series holds `files` files, each with its tag row, and the store no file without its tag
// row or the reverse.
void expectWholeFiles(const char *series, qint64 files) {
    const std::string inSeries = std::string(" WHERE SeriesInstanceUID = '") + series + "'";
    EXPECT_EQ(scalar(store().path(), "SELECT count(*) FROM dicomBinary" + inSeries), files);
    EXPECT_EQ(scalar(store().path(), "SELECT count(*) FROM dicomTags" + inSeries), files);
    const StoreCheck c = counts();
    EXPECT_EQ(c.filesWithoutTags, 0);
    EXPECT_EQ(c.tagsWithoutFile, 0);
}

TEST(DicomStoreTest, schema_version_is_kept_in_user_version) {
    store().flush();
    EXPECT_EQ(scalar(store().path(), "PRAGMA user_version"), DicomStore::schemaVersion);
    EXPECT_TRUE(store().path().endsWith("/DicomDB"));
}

TEST(DicomStoreTest, importing_the_same_file_twice_leaves_one_row_per_table) {
    const QByteArray file = instance("1.2.3.4.100");
    EXPECT_EQ(blockOn(store().addDicomBinary(file)), "1.2.3.4.100");
    EXPECT_EQ(blockOn(store().addDicomBinary(file)), "1.2.3.4.100");
    const StoreCheck c = counts();
    EXPECT_EQ(c.files, 1);
    EXPECT_EQ(c.tagRows, 1);
    EXPECT_EQ(blockOn(store().getBinary("1.2.3.4.100")), file);
}

// Other content under a stored SOP Instance UID takes its place and says so; the same bytes
// again, and a size that agrees while the bytes differ, are told apart. Files issued together
// (one group write) see each other.
TEST(DicomStoreTest, a_file_says_when_it_replaced_other_content_of_its_sop_instance_uid) {
    auto pixels = [](quint16 first, DicomFixture::Syntax syntax = DicomFixture::Syntax::ExplicitLittle) {
        DicomFixture f;
        f.set(0x0008, 0x0018, "1.2.3.4.110").pixelValues({first, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
        return f.bytes(syntax);
    };
    const QByteArray lossless = pixels(0), sameSize = pixels(99), otherSize = instance("1.2.3.4.110", "1.2.3.4.7");
    ASSERT_EQ(lossless.size(), sameSize.size());
    ASSERT_NE(lossless.size(), otherSize.size());
    auto replaced = [](const QByteArray &bytes) { return blockOn(store().storeDicomBinary(bytes)).replaced; };
    EXPECT_FALSE(replaced(lossless)); // nothing stored under the UID yet
    EXPECT_FALSE(replaced(lossless));
    // The same image in another transfer syntax decodes to the same pixels: the same content.
    for (const auto syntax : {DicomFixture::Syntax::ImplicitLittle, DicomFixture::Syntax::ExplicitBig,
                              DicomFixture::Syntax::Deflated, DicomFixture::Syntax::ExplicitLittle})
        EXPECT_FALSE(replaced(pixels(0, syntax))) << int(syntax);
    EXPECT_TRUE(replaced(sameSize));
    EXPECT_TRUE(replaced(otherSize));
    EXPECT_FALSE(replaced(otherSize));

    QCoro::Task<StoredFile> first = store().storeDicomBinary(lossless);
    QCoro::Task<StoredFile> again = store().storeDicomBinary(lossless);
    QCoro::Task<StoredFile> other = store().storeDicomBinary(sameSize);
    EXPECT_TRUE(blockOn(std::move(first)).replaced);
    EXPECT_FALSE(blockOn(std::move(again)).replaced);
    EXPECT_TRUE(blockOn(std::move(other)).replaced);
    EXPECT_EQ(blockOn(store().getBinary("1.2.3.4.110")), sameSize); // the last one is kept
    EXPECT_EQ(counts().files, rowCount("dicomTags"));
}

TEST(DicomStoreTest, tag_rows_come_back_in_character_order_with_nan_and_absent_kept) {
    DicomFixture nan;
    nan.set(0x0008, 0x0018, "8.10").set(0x0020, 0x0013, "A1").set(0x0020, 0x1041, "x");
    blockOn(store().addDicomBinary(nan.bytes()));
    blockOn(store().addDicomBinary(instance("8.9")));
    blockOn(store().addDicomBinary(instance("8.1.5")));
    blockOn(store().addDicomBinary(instance("8.1")));

    QList<DicomTagRecord> rows = blockOn(store().getAllIndexedDBDicomTags());
    rows.removeIf([](const DicomTagRecord &r) { return !r.SOPInstanceUID->startsWith("8."); });
    QStringList order;
    for (const DicomTagRecord &r : rows)
        order << *r.SOPInstanceUID;
    EXPECT_EQ(order, (QStringList{"8.1", "8.1.5", "8.10", "8.9"}));
    const DicomTagRecord &withNaN = rows[2];
    ASSERT_TRUE(withNaN.InstanceNumber);
    EXPECT_TRUE(std::isnan(*withNaN.InstanceNumber));
    EXPECT_TRUE(std::isnan(*withNaN.SliceLocation));
    EXPECT_FALSE(withNaN.PatientWeight);
    EXPECT_EQ(rows[0].Modality, "CT");
    EXPECT_EQ(rows[0].Rows, 4.0);
    EXPECT_EQ(rows[0].frame, 1);
}

TEST(DicomStoreTest, a_study_identity_comes_from_the_stored_file_and_a_file_that_does_not_read_gives_none) {
    const QString previous = store().path();
    QTemporaryDir dir;
    const QString path = dir.filePath("DicomDB");
    store().setPath(path);
    DicomFixture full;
    full.set(0x0008, 0x0018, "8.1").set(0x0010, 0x0010, "DOE^JANE ").set(0x0010, 0x0020, "PID-1").set(0x0008, 0x0050, "A-7");
    blockOn(store().addDicomBinary(full.bytes()));
    DicomFixture blank; // an empty name, no ID, no accession
    blank.set(0x0008, 0x0018, "8.2").set(0x0010, 0x0010, "").remove(0x0010, 0x0020);
    blockOn(store().addDicomBinary(blank.bytes()));
    blockOn(store().addDicomBinary(instance("8.3")));
    DicomFixture utf8;
    utf8.set(0x0008, 0x0018, "8.4").set(0x0008, 0x0005, "ISO_IR 192").set(0x0010, 0x0010, QString("山田^太郎").toUtf8());
    blockOn(store().addDicomBinary(utf8.bytes()));
    store().flush();
    execute(path, "UPDATE dicomBinary SET binary = x'00' WHERE SOPInstanceUID = '8.3'");
    store().setPath(path);

    LogCapture log;
    const QHash<QString, StudyIdentity> identities = blockOn(store().getStudyIdentities({"8.1", "8.2", "8.3", "8.4", "8.9"}));
    EXPECT_EQ(identities.keys().size(), 3); // 8.3 does not parse, 8.9 is not stored
    EXPECT_EQ(identities.value("8.4").patientName, QString("山田^太郎"));
    EXPECT_EQ(identities.value("8.1").patientName, "DOE^JANE");
    EXPECT_EQ(identities.value("8.1").patientId, "PID-1");
    EXPECT_EQ(identities.value("8.1").accessionNumber, "A-7");
    ASSERT_TRUE(identities.contains("8.2"));
    EXPECT_FALSE(identities.value("8.2").patientName || identities.value("8.2").patientId);
    EXPECT_TRUE(log.contains("stored instance 8.3 names no patient"));
    EXPECT_EQ(blockOn(store().getAllIndexedDBDicomTags()).size(), 4); // the store is as it was
    store().setPath(previous);
}

TEST(DicomStoreTest, a_read_issued_after_an_unawaited_write_sees_it) {
    auto write = store().addDicomBinary(instance("1.9.1"));
    store().deleteSeries("no.such.series");
    const QList<DicomTagRecord> rows = blockOn(store().getAllIndexedDBDicomTags());
    EXPECT_TRUE(std::any_of(rows.cbegin(), rows.cend(), [](const auto &r) { return r.SOPInstanceUID == "1.9.1"; }));
    EXPECT_TRUE(blockOn(store().hasBinary("1.9.1")));
}

TEST(DicomStoreTest, delete_series_removes_only_that_series_and_keeps_the_report) {
    LogCapture log;
    blockOn(store().addDicomBinary(instance("1.5.1", "1.5")));
    blockOn(store().addDicomBinary(instance("1.5.2", "1.5")));
    blockOn(store().addDicomBinary(instance("1.50.1", "1.50")));
    blockOn(store().addMeasurementReport({0, "2026-01-01 10:00:00", QJsonArray{QJsonObject{{"uid", "a"}}}}));

    store().deleteSeries("1.5");
    EXPECT_FALSE(blockOn(store().hasBinary("1.5.1")));
    EXPECT_TRUE(blockOn(store().hasBinary("1.50.1")));
    QList<DicomTagRecord> rows = blockOn(store().getAllIndexedDBDicomTags());
    rows.removeIf([](const DicomTagRecord &r) { return !r.SeriesInstanceUID->startsWith("1.5"); });
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].SOPInstanceUID, "1.50.1");
    EXPECT_TRUE(blockOn(store().getMeasurementReport()).has_value());
    EXPECT_TRUE(waitUntil([&] { return log.lines().filter(QString::fromUtf8("删除完成")).size() == 2; }));
}

// A deletion whose second delete fails (here a trigger of another program refuses it) leaves
// both tables as they were, whichever of the two tables refuses; once it is allowed, both go.
TEST(DicomStoreTest, a_deletion_that_fails_halfway_deletes_nothing) {
    for (const char *table : {"dicomBinary", "dicomTags"}) {
        SCOPED_TRACE(table);
        blockOn(store().addDicomBinary(instance("7.5.1", "7.5")));
        blockOn(store().addDicomBinary(instance("7.5.2", "7.5")));
        store().flush();
        sqlite3 *other = nullptr;
        ASSERT_EQ(sqlite3_open_v2(store().path().toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        const std::string trigger = std::string("CREATE TRIGGER refuse BEFORE DELETE ON ") + table +
                                    " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END";
        ASSERT_EQ(sqlite3_exec(other, trigger.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);

        LogCapture log;
        store().deleteSeries("7.5");
        store().flush();
        EXPECT_TRUE(waitUntil([&] { return log.contains("deleting a series failed"); }));
        expectWholeFiles("7.5", 2);

        ASSERT_EQ(sqlite3_exec(other, "DROP TRIGGER refuse", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
        store().deleteSeries("7.5");
        EXPECT_FALSE(blockOn(store().hasBinary("7.5.1")));
        store().flush();
        EXPECT_EQ(scalar(store().path(), "SELECT count(*) FROM dicomTags WHERE SeriesInstanceUID = '7.5'"), 0);
    }
}

TEST(DicomStoreTest, saving_a_report_keeps_only_the_newest) {
    blockOn(store().addMeasurementReport({0, "2026-01-01 10:00:00", QJsonArray{1}}));
    blockOn(store().addMeasurementReport({0, "2026-01-02 11:00:00", QJsonArray{2, 3}}));
    const std::optional<MeasurementReport> report = blockOn(store().getMeasurementReport());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->saveTime, "2026-01-02 11:00:00");
    EXPECT_EQ(report->measurements, (QJsonArray{2, 3}));
    EXPECT_EQ(rowCount("measurementReport"), 1);
}

TEST(DicomStoreTest, an_empty_report_table_gives_none) {
    const QString previous = store().path();
    QTemporaryDir dir;
    store().setPath(dir.filePath("DicomDB"));
    EXPECT_FALSE(blockOn(store().getMeasurementReport()).has_value());
    store().setPath(previous);
}

TEST(DicomStoreTest, get_binary_of_an_unknown_instance_fails) {
    EXPECT_THROW(blockOn(store().getBinary("9.9.9")), StoreError);
}

struct BadFile {
    const char *label;
    std::function<QByteArray()> bytes;
    const char *reason;
};

class BadInputTest : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadInputTest, is_refused_with_a_reason_and_the_store_is_unchanged) {
    blockOn(store().addDicomBinary(instance("1.7.1")));
    const StoreCheck before = counts();
    try {
        blockOn(store().addDicomBinary(GetParam().bytes()));
        FAIL() << "accepted";
    } catch (const StoreError &e) {
        EXPECT_TRUE(e.message().contains(QLatin1String(GetParam().reason))) << e.message().toStdString();
    }
    const StoreCheck after = counts();
    EXPECT_EQ(after.files, before.files);
    EXPECT_EQ(after.tagRows, before.tagRows);
}

// Where the data set of a Part 10 file starts: after the meta group its group length measures.
qsizetype dataSetOffset(const QByteArray &part10) {
    const auto length = [&](int at) { return quint32(quint8(part10[at])) | quint32(quint8(part10[at + 1])) << 8 |
                                             quint32(quint8(part10[at + 2])) << 16 | quint32(quint8(part10[at + 3])) << 24; };
    return 132 + 12 + qsizetype(length(140));
}

QByteArray randomBytes(int size) {
    QByteArray b(size, Qt::Uninitialized);
    QRandomGenerator gen(42);
    for (char &c : b)
        c = char(gen.bounded(256));
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadInputTest,
    ::testing::Values(
        BadFile{"zero_length", [] { return QByteArray(); }, "empty file"},
        BadFile{"random", [] { return randomBytes(4096); }, "not a DICOM file: no \"DICM\""},
        BadFile{"random_after_a_group_0008_tag", [] { return QByteArray("\x08\x00\x05\x00", 4) + randomBytes(2000); },
                "read as a data set without a meta group"},
        BadFile{"random_after_a_meta_element",
                [] {
                    const QByteArray part10 = instance("1.7.2");
                    return part10.mid(132, dataSetOffset(part10) - 132) + randomBytes(2000);
                }, "meta group without a preamble"},
        BadFile{"meta_group_cut", [] { return instance("1.7.2").mid(132, 40); }, "meta group without a preamble"},
        BadFile{"bare_data_set_without_sop_instance_uid",
                [] {
                    DicomFixture f;
                    f.remove(0x0008, 0x0018);
                    const QByteArray part10 = f.bytes(DicomFixture::Syntax::ImplicitLittle);
                    return part10.mid(dataSetOffset(part10));
                },
                "no SOP Instance UID"},
        BadFile{"preamble_only", [] { return instance("1.7.2").left(132); }, "truncated"},
        BadFile{"truncated_in_pixels", [] { return instance("1.7.2").chopped(7); }, "truncated"},
        BadFile{"truncated_in_header", [] { return instance("1.7.2").left(300); }, "truncated"},
        BadFile{"random_after_dicm", [] { return QByteArray(128, 0) + "DICM" + randomBytes(2000); }, ""},
        BadFile{"no_sop_instance_uid",
                [] {
                    DicomFixture f;
                    f.remove(0x0008, 0x0018);
                    return f.bytes();
                },
                "no SOP Instance UID"}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace

namespace {

// Every read the store ends (a lookup, a file read, the tree read) leaves no read transaction open,
// which would stop every writer of another connection (and, in WAL mode, every checkpoint).
TEST(DicomStoreTest, reads_leave_nothing_open_that_stops_another_writer) {
    for (int k = 0; k < 5; ++k)
        blockOn(store().addDicomBinary(instance(("1.2.3.4.7" + std::to_string(k)).c_str())));
    EXPECT_TRUE(blockOn(store().hasBinary("1.2.3.4.71")));
    EXPECT_FALSE(blockOn(store().hasBinary("9.9.9")));
    EXPECT_FALSE(blockOn(store().getBinary("1.2.3.4.72")).isEmpty());
    EXPECT_GE(blockOn(store().getAllIndexedDBDicomTags()).size(), 5);
    store().flush();
    EXPECT_TRUE(nothingHoldsTheDatabase(store().path())) << "a read was left open";
}

} // namespace

namespace {

// Files issued back to back are written together, in one transaction per group; a job issued
// between them (here a deletion) still runs in its place, and a bad file of a group fails alone.
// Another connection holds the write lock at first, so that the first write waits and the files
// after it are all pending when their turn comes.
TEST(DicomStoreTest, files_issued_together_keep_their_order_and_their_own_outcomes) {
    store().flush();
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(store().path().toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    QCoro::Task<QString> first = store().addDicomBinary(instance("6.0.1", "6.0"));
    QThread::msleep(100);
    QCoro::Task<QString> a = store().addDicomBinary(instance("6.1.1", "6.1"));
    QCoro::Task<QString> b = store().addDicomBinary(instance("6.1.2", "6.1"));
    store().deleteSeries("6.1");
    QCoro::Task<QString> c = store().addDicomBinary(instance("6.1.3", "6.1"));
    QCoro::Task<QString> bad = store().addDicomBinary(instance("6.1.4", "6.1").chopped(7));
    QCoro::Task<QString> d = store().addDicomBinary(instance("6.1.5", "6.1"));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    EXPECT_EQ(blockOn(std::move(first)), "6.0.1");
    EXPECT_EQ(blockOn(std::move(a)), "6.1.1");
    EXPECT_EQ(blockOn(std::move(b)), "6.1.2");
    EXPECT_EQ(blockOn(std::move(c)), "6.1.3");
    try {
        blockOn(std::move(bad));
        ADD_FAILURE() << "a truncated file was stored";
    } catch (const StoreError &e) {
        EXPECT_TRUE(e.message().contains("truncated")) << e.message().toStdString();
    }
    EXPECT_EQ(blockOn(std::move(d)), "6.1.5");

    QStringList stored;
    for (const DicomTagRecord &r : blockOn(store().getAllIndexedDBDicomTags()))
        if (r.SOPInstanceUID->startsWith("6."))
            stored << *r.SOPInstanceUID;
    EXPECT_EQ(stored, (QStringList{"6.0.1", "6.1.3", "6.1.5"}));
    const StoreCheck c2 = counts();
    EXPECT_EQ(c2.filesWithoutTags, 0);
    EXPECT_EQ(c2.tagsWithoutFile, 0);
}

// A group whose tag row of one file is refused (here by a trigger of another program) leaves no
// file row without its tag row: the refused file fails to its caller with nothing of it stored,
// the others of the group are stored whole. Another connection holds the write lock while they
// are issued, so that the files after the first are pending together when their turn comes.
TEST(DicomStoreTest, a_refused_tag_row_in_a_group_leaves_no_file_without_its_tags) {
    store().flush();
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(store().path().toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other,
                           "CREATE TRIGGER refuse BEFORE INSERT ON dicomTags WHEN NEW.SOPInstanceUID = '6.2.3' "
                           "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::vector<QCoro::Task<QString>> writes;
    for (const char *sop : {"6.2.1", "6.2.2", "6.2.3", "6.2.4"})
        writes.push_back(store().addDicomBinary(instance(sop, "6.2")));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);

    EXPECT_EQ(blockOn(std::move(writes[0])), "6.2.1");
    EXPECT_EQ(blockOn(std::move(writes[1])), "6.2.2");
    try {
        blockOn(std::move(writes[2]));
        ADD_FAILURE() << "a file whose tag row was refused was reported stored";
    } catch (const StoreError &e) {
        EXPECT_TRUE(e.message().contains("refused by the test")) << e.message().toStdString();
    }
    EXPECT_EQ(blockOn(std::move(writes[3])), "6.2.4");
    EXPECT_FALSE(blockOn(store().hasBinary("6.2.3")));
    store().flush();
    expectWholeFiles("6.2", 3);
    ASSERT_EQ(sqlite3_exec(other, "DROP TRIGGER refuse", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
}

// A new store gets 16 KiB pages; a store written with 4 KiB pages (as earlier versions wrote it)
// keeps them, and stores and reads files as before.
TEST(DicomStoreTest, a_new_store_has_large_pages_and_an_older_store_keeps_its_own) {
    const QString previous = store().path();
    for (const qint64 existing : {0, 4096}) {
        QTemporaryDir dir;
        const QString path = dir.filePath("DicomDB");
        if (existing) {
            sqlite3 *db = nullptr;
            sqlite3_open(path.toUtf8().constData(), &db);
            sqlite3_exec(db, "PRAGMA page_size = 4096; PRAGMA journal_mode = WAL; CREATE TABLE t (x); DROP TABLE t",
                         nullptr, nullptr, nullptr);
            sqlite3_close(db);
        }
        store().setPath(path);
        const QByteArray file = instance("6.2.1");
        EXPECT_EQ(blockOn(store().addDicomBinary(file)), "6.2.1");
        EXPECT_EQ(blockOn(store().getBinary("6.2.1")), file);
        store().flush();
        EXPECT_EQ(scalar(path, "PRAGMA page_size"), existing ? existing : 16384);
        EXPECT_EQ(scalar(path, "PRAGMA user_version"), DicomStore::schemaVersion);
    }
    store().setPath(previous);
}


// A store filled before Number of Frames was held against the pixel data may declare frames its
// files cannot show, which every tree build would expand; opening it lowers each such count to
// what its file holds and leaves sound rows as they are.
TEST(DicomStoreTest, opening_an_older_store_lowers_the_frame_counts_its_files_cannot_hold) {
    const QString previous = store().path();
    QTemporaryDir dir;
    const QString path = dir.filePath("DicomDB");
    store().setPath(path);
    QFile crash(QStringLiteral(TAVORIN_FRAME_COUNTS "/nframes-2147483647.dcm"));
    ASSERT_TRUE(crash.open(QIODevice::ReadOnly));
    const QString slice = blockOn(store().addDicomBinary(crash.readAll()));
    // 10 declared and 3 held; sound; one whose stored file no longer reads (below).
    for (const auto &[sop, declared, held] : {std::tuple{"7.3", "10", 3}, {"7.4", "4", 4}, {"7.5", "5", 5}}) {
        DicomFixture f;
        f.frames(declared, held).set(0x0008, 0x0018, sop);
        blockOn(store().addDicomBinary(f.bytes()));
    }
    store().flush();
    // The rows as earlier imports wrote them (the count as declared, capped at 1e9 in `frame`),
    // under the schema version of then.
    const std::string old = "UPDATE dicomTags SET NumberOfFrames = 2147483647, frame = 1000000000 WHERE SOPInstanceUID = '" +
                            slice.toStdString() +
                            "'; UPDATE dicomTags SET NumberOfFrames = 10, frame = 10 WHERE SOPInstanceUID = '7.3';"
                            "UPDATE dicomBinary SET binary = x'00' WHERE SOPInstanceUID = '7.5';"
                            "PRAGMA user_version = 1";
    execute(path, old.c_str());

    store().setPath(path); // opens it again
    QMap<QString, std::pair<double, int>> frames;
    for (const DicomTagRecord &r : blockOn(store().getAllIndexedDBDicomTags()))
        frames[*r.SOPInstanceUID] = {r.NumberOfFrames.value_or(-1), r.frame};
    const QMap<QString, std::pair<double, int>> expected{
        {slice, {1.0, 1}}, {"7.3", {3.0, 3}}, {"7.4", {4.0, 4}}, {"7.5", {1.0, 1}}};
    EXPECT_EQ(frames, expected);
    EXPECT_EQ(scalar(path, "PRAGMA user_version"), DicomStore::schemaVersion);
    store().setPath(previous);
}

} // namespace

namespace {

// A file that starts with its meta group (no preamble), or a bare data set in any uncompressed
// syntax, is stored as a Part 10 file: a preamble and a meta group built from the data set, then
// the data set's bytes unchanged, which read as the Part 10 original reads.
TEST(DicomStoreTest, files_without_a_preamble_or_a_meta_group_are_stored_as_part10_files) {
    using Syntax = DicomFixture::Syntax;
    const struct {
        const char *label;
        Syntax syntax;
        bool keepMeta;
        const char *transferSyntax;
    } cases[] = {
        {"meta_group_without_preamble", Syntax::ExplicitLittle, true, "1.2.840.10008.1.2.1"},
        {"deflated_meta_group_without_preamble", Syntax::Deflated, true, "1.2.840.10008.1.2.1.99"},
        {"bare_implicit_little", Syntax::ImplicitLittle, false, "1.2.840.10008.1.2"},
        {"bare_explicit_little", Syntax::ExplicitLittle, false, "1.2.840.10008.1.2.1"},
        {"bare_explicit_big", Syntax::ExplicitBig, false, "1.2.840.10008.1.2.2"},
    };
    int k = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const QByteArray uid = "1.7.9." + QByteArray::number(++k);
        DicomFixture f;
        f.set(0x0008, 0x0018, uid).set(0x0020, 0x000E, "1.7.9");
        const QByteArray part10 = f.bytes(c.syntax);
        const QByteArray dataSet = part10.mid(dataSetOffset(part10));
        const StoredFile stored = blockOn(store().storeDicomBinary(c.keepMeta ? part10.mid(132) : dataSet));
        EXPECT_EQ(stored.sopInstanceUid, QString::fromLatin1(uid));
        const QByteArray kept = blockOn(store().getBinary(QString::fromLatin1(uid)));
        EXPECT_EQ(kept.mid(128, 4), "DICM");
        EXPECT_TRUE(kept.endsWith(dataSet)) << "the data set's bytes changed";
        const toolkit::DicomFile file = toolkit::DicomFile::parse(kept);
        EXPECT_EQ(file.transferSyntaxUid(), QLatin1String(c.transferSyntax));
        EXPECT_EQ(readTagRecord(file).toJson(), readTagRecord(part10).toJson());
    }
}

} // namespace
