#pragma once

#include "app/Errors.h"
#include "store/DicomTagRecord.h"

#include <QByteArray>
#include <QCoroTask>
#include <QFuture>
#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tavorin {

namespace sql {
class Database;
}

// A failure of the store: a refused file, a missing row, a database error. The message says which.
class StoreError : public Error {
public:
    explicit StoreError(QString message) : Error(std::move(message)) {}
};

// The saved measurement list; `id` orders saves, the greatest is the newest.
struct MeasurementReport {
    qint64 id = 0;
    QString saveTime;
    QJsonArray measurements;
};

// A file the store holds now: its SOP Instance UID, and a sentence when its record was corrected
// on the way in (a Number of Frames its pixel data cannot hold); empty otherwise. `replaced`: the
// store held other bytes under the same SOP Instance UID, which this file took the place of (the
// same bytes again, or the same pixels in another transfer syntax, are no replacement).
struct StoredFile {
    QString sopInstanceUid;
    QString correction;
    bool replaced = false;
};

// Who a study is for, as the file of one of its instances names it: what the study list's search
// reads that the tag rows do not hold. A field is absent when its element is absent or empty.
struct StudyIdentity {
    std::optional<QString> patientName;
    std::optional<QString> patientId;
    std::optional<QString> accessionNumber;
};

// Integrity figures of the database, for checks after a crash.
struct StoreCheck {
    QString integrity;  // "ok" or SQLite's findings
    qint64 files = 0;
    qint64 tagRows = 0;
    qint64 filesWithoutTags = 0;
    qint64 tagsWithoutFile = 0;
};

// The local database "DicomDB" in the profile: every imported file kept whole (dicomBinary),
// one row of its key tags (dicomTags) and the saved measurement report (measurementReport).
//
// Threads: call it from the UI thread. The SQLite work runs on one worker thread of its own, one
// job at a time in the order issued, so writes apply in that order and a read issued after a
// write sees it even when nobody awaited the write. Added files are parsed on a pool of their own
// meanwhile, and files issued back to back are committed together. Values are always bound to
// prepared statements.
class DicomStore : public QObject {
    Q_OBJECT

public:
    static DicomStore &shared();

    // Installs the store request hook, then opens the database and brings its schema to the
    // current version.
    QCoro::Task<> init();

    // Parses the bytes as a Part 10 file, then writes its file row and its tag row in one
    // transaction (shared with the files issued right after it), replacing any rows of the same
    // SOP Instance UID. Gives the SOP Instance UID once that transaction is committed. A file
    // without a preamble or a bare data set is stored as the Part 10 file
    // toolkit::DicomFile::asPart10 makes of it. Fails, writing nothing, for a file that is none
    // of these, cannot be walked, is truncated or has no SOP Instance UID.
    QCoro::Task<QString> addDicomBinary(QByteArray bytes);
    // The same, also giving what was corrected in the record.
    QCoro::Task<StoredFile> storeDicomBinary(QByteArray bytes);

    // Every tag row, by SOP Instance UID compared character by character, with grouping keys
    // where the file has no Study or Series Instance UID (fillGroupingKeys).
    QCoro::Task<QList<DicomTagRecord>> getAllIndexedDBDicomTags();
    QCoro::Task<bool> hasBinary(QString sopInstanceUid);
    // The stored file; fails when there is none.
    QCoro::Task<QByteArray> getBinary(QString sopInstanceUid);
    // The identity each given instance's stored file names, by SOP Instance UID. An instance
    // without a file, or whose file does not parse, is left out (and logged): its study is only
    // found by the fields of its tag rows.
    QCoro::Task<QHash<QString, StudyIdentity>> getStudyIdentities(QStringList sopInstanceUids);
    // Stores the report as the newest and deletes every older one, in one transaction.
    QCoro::Task<> addMeasurementReport(MeasurementReport report);
    // The newest report, none when there is none. Fails, leaving the row as it is, when its
    // measurements are not a readable list.
    QCoro::Task<std::optional<MeasurementReport>> getMeasurementReport();
    // Starts deleting the series' file rows and tag rows, in one transaction, and returns at
    // once; "删除完成" goes to the diagnostic log twice (once per table) when it is committed.
    // A failure deletes nothing and goes to the log.
    // A grouping key (fillGroupingKeys) names the series it stands for.
    void deleteSeries(const QString &seriesInstanceUid);

    QCoro::Task<StoreCheck> check();

    // Blocks until every job issued so far has run. For the end of the program and for tools.
    void flush();

    // The database file; opens at this path on the first job. Tests may point it elsewhere
    // before that.
    QString path() const { return m_path; }
    void setPath(const QString &path);

    static constexpr int schemaVersion = 2;

private:
    DicomStore();
    ~DicomStore() override;

    struct Worker;
    struct PendingFile;
    // Runs `job` on the worker; its failure reaches the awaiting caller as a StoreError. `file`
    // is the file that a write job writes.
    template <typename T>
    QCoro::Task<T> run(std::function<T(sql::Database &)> job, std::shared_ptr<PendingFile> file = nullptr);
    QCoro::Task<> runVoid(std::function<void(sql::Database &)> job);

    QString m_path;
    std::unique_ptr<Worker> m_worker;
};

} // namespace tavorin
