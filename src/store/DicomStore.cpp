#include "store/DicomStore.h"

#include "app/Async.h"
#include "app/Log.h"
#include "app/OwnerOnly.h"
#include "app/Profile.h"
#include "store/StoreImageAccess.h"
#include "store/TagReader.h"
#include "store/sqlite/Database.h"
#include "toolkit/dicom/DicomFile.h"
#include "toolkit/dicom/FrameDecoder.h"
#include "toolkit/dicom/PixelData.h"
#include "toolkit/loading/RequestHooks.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QDir>
#include <QJsonDocument>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <deque>
#include <mutex>
#include <vector>
#include <variant>

namespace tavorin {

namespace {

// Column lists generated once from the field table; values are always bound, never spliced.
struct TagSql {
    QByteArray createTable;
    QByteArray insert;
    QByteArray selectAll;
};

const TagSql &tagSql() {
    static const TagSql sql = [] {
        QByteArray columns, names, params;
        for (const TagField &f : tagFields()) {
            const QByteArray name(f.name);
            if (name == "SOPInstanceUID")
                columns += "SOPInstanceUID TEXT PRIMARY KEY NOT NULL, ";
            else
                columns += name + (f.text ? " TEXT, " : " NUMERIC, ");
            names += name + ", ";
            params += "?, ";
        }
        TagSql s;
        s.createTable = "CREATE TABLE dicomTags (" + columns + "frame INTEGER NOT NULL)";
        s.insert = "INSERT OR REPLACE INTO dicomTags (" + names + "frame) VALUES (" + params + "?)";
        s.selectAll = "SELECT " + names + "frame FROM dicomTags ORDER BY SOPInstanceUID";
        return s;
    }();
    return sql;
}

void migrateTo1(sql::Database &db) {
    db.exec(tagSql().createTable.constData());
    db.exec("CREATE INDEX dicomTags_StudyInstanceUID ON dicomTags (StudyInstanceUID)");
    db.exec("CREATE INDEX dicomTags_SeriesInstanceUID ON dicomTags (SeriesInstanceUID)");
    db.exec("CREATE TABLE dicomBinary (SOPInstanceUID TEXT PRIMARY KEY NOT NULL, StudyInstanceUID TEXT, "
            "SeriesInstanceUID TEXT, binary BLOB NOT NULL)");
    db.exec("CREATE INDEX dicomBinary_StudyInstanceUID ON dicomBinary (StudyInstanceUID)");
    db.exec("CREATE INDEX dicomBinary_SeriesInstanceUID ON dicomBinary (SeriesInstanceUID)");
    db.exec("CREATE TABLE measurementReport (id INTEGER PRIMARY KEY AUTOINCREMENT, saveTime TEXT, "
            "measurements TEXT NOT NULL)");
}

void bindNumber(sql::Statement &s, int index, const DicomTagRecord::Number &v) {
    if (!v)
        s.bindNull(index);
    else if (std::isnan(*v))
        s.bind(index, QStringLiteral("NaN")); // SQLite would turn a NaN real into NULL
    else
        s.bind(index, *v);
}

DicomTagRecord::Number columnNumber(const sql::Statement &s, int column) {
    if (s.isNull(column))
        return std::nullopt;
    if (s.isText(column))
        return std::numeric_limits<double>::quiet_NaN();
    return s.real(column);
}

void writeTagRow(sql::Database &db, const DicomTagRecord &record) {
    sql::PreparedStatement insert = db.prepare(tagSql().insert.constData());
    int i = 1;
    for (const TagField &f : tagFields()) {
        if (f.text) {
            const DicomTagRecord::Text &v = record.*f.text;
            v ? insert->bind(i, *v) : insert->bindNull(i);
        } else {
            bindNumber(*insert, i, record.*f.number);
        }
        ++i;
    }
    insert->bind(i, qint64(record.frame));
    insert->run();
}

// Whether two files hold the same content: the same tag record and, frame by frame, the same
// decoded pixels. The same image in another transfer syntax (a lossless re-encoding, a rewritten
// meta header) is the same content. A file without pixel data, or one that does not decode, is
// never the same as another file.
bool sameContent(const QByteArray &a, const QByteArray &b) {
    try {
        const auto fileA = std::make_shared<const toolkit::DicomFile>(toolkit::DicomFile::parse(a));
        const auto fileB = std::make_shared<const toolkit::DicomFile>(toolkit::DicomFile::parse(b));
        if (readTagRecord(*fileA).toJson() != readTagRecord(*fileB).toJson())
            return false;
        if (!fileA->pixelDataTag() || !fileB->pixelDataTag())
            return false;
        const auto pixelsA = toolkit::PixelData::from(fileA);
        const auto pixelsB = toolkit::PixelData::from(fileB);
        if (pixelsA->frameCount() != pixelsB->frameCount())
            return false;
        for (int frame = 0; frame < pixelsA->frameCount(); ++frame) {
            const toolkit::DecodedFrame one = toolkit::decodeFrame(*pixelsA, frame);
            const toolkit::DecodedFrame other = toolkit::decodeFrame(*pixelsB, frame);
            const toolkit::PixelView x = one.pixels.view(), y = other.pixels.view();
            if (one.photometric != other.photometric || x.type != y.type || x.rows != y.rows ||
                x.columns != y.columns || x.samplesPerPixel != y.samplesPerPixel ||
                std::memcmp(x.data, y.data, std::size_t(x.byteCount())) != 0)
                return false;
        }
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// Whether the store holds a file under `uid` with other content than `bytes` (see sameContent).
// The sizes are compared first, so that the stored file is read only when they agree; both are
// decoded only when the bytes differ.
bool holdsOtherContent(sql::Database &db, const QString &uid, const QByteArray &bytes) {
    sql::PreparedStatement size = db.prepare("SELECT length(binary) FROM dicomBinary WHERE SOPInstanceUID = ?");
    size->bind(1, uid);
    if (!size->step())
        return false;
    if (size->integer(0) == bytes.size()) {
        sql::PreparedStatement same = db.prepare("SELECT binary = ? FROM dicomBinary WHERE SOPInstanceUID = ?");
        same->bind(1, bytes);
        same->bind(2, uid);
        if (same->step() && same->integer(0) != 0)
            return false;
    }
    sql::PreparedStatement stored = db.prepare("SELECT binary FROM dicomBinary WHERE SOPInstanceUID = ?");
    stored->bind(1, uid);
    return stored->step() && !sameContent(stored->blob(0), bytes);
}

// Writes both rows of a file, replacing those of the same SOP Instance UID; gives whether the
// file replaced other content. Inside the caller's transaction.
bool writeFileRows(sql::Database &db, const QByteArray &bytes, const DicomTagRecord &record) {
    const bool replaces = holdsOtherContent(db, *record.SOPInstanceUID, bytes);
    sql::PreparedStatement file = db.prepare("INSERT OR REPLACE INTO dicomBinary (SOPInstanceUID, StudyInstanceUID, "
                                      "SeriesInstanceUID, binary) VALUES (?, ?, ?, ?)");
    file->bind(1, *record.SOPInstanceUID);
    record.StudyInstanceUID ? file->bind(2, *record.StudyInstanceUID) : file->bindNull(2);
    record.SeriesInstanceUID ? file->bind(3, *record.SeriesInstanceUID) : file->bindNull(3);
    file->bind(4, bytes);
    file->run();
    writeTagRow(db, record);
    return replaces;
}

QList<DicomTagRecord> allTagRows(sql::Database &db) {
    QList<DicomTagRecord> rows;
    sql::PreparedStatement select = db.prepare(tagSql().selectAll.constData());
    while (select->step()) {
        DicomTagRecord record;
        int column = 0;
        for (const TagField &f : tagFields()) {
            if (f.text)
                record.*f.text = select->isNull(column) ? std::nullopt : DicomTagRecord::Text(select->text(column));
            else
                record.*f.number = columnNumber(*select, column);
            ++column;
        }
        record.frame = int(select->integer(column));
        fillGroupingKeys(record);
        rows << record;
    }
    return rows;
}

// Rows imported before Number of Frames was held against the pixel data may declare frames the
// file cannot show (a 2 KB slice declaring 2147483647), and every tree build expands the count
// into one image id per frame. Only rows declaring more than one frame are read again, one file
// at a time, by the import's own rule; a row is rewritten only when its file holds fewer frames.
void migrateTo2(sql::Database &db) {
    struct Declared {
        QString sopInstanceUid;
        int frames;
    };
    std::vector<Declared> rows;
    {
        sql::PreparedStatement select =
            db.prepare("SELECT SOPInstanceUID, NumberOfFrames, frame FROM dicomTags WHERE frame > 1 OR NumberOfFrames > 1");
        while (select->step()) {
            DicomTagRecord record;
            record.NumberOfFrames = columnNumber(*select, 1);
            const qint64 frame = std::clamp<qint64>(select->integer(2), 1, std::numeric_limits<int>::max());
            const int declared = std::max(record.frameCount(), int(frame));
            if (declared > 1)
                rows.push_back({select->text(0), declared});
        }
    }
    for (const Declared &row : rows) {
        QByteArray bytes;
        {
            sql::PreparedStatement file = db.prepare("SELECT binary FROM dicomBinary WHERE SOPInstanceUID = ?");
            file->bind(1, row.sopInstanceUid);
            if (file->step())
                bytes = file->blob(0);
        }
        int held = 1; // a file that is missing or no longer reads shows no frame at all
        QString correction;
        try {
            held = readTagRecord(bytes, &correction).frame;
        } catch (const std::exception &e) {
            correction = QStringLiteral("Number of Frames %1 corrected to 1: the file cannot be read (%2)")
                             .arg(row.frames)
                             .arg(QString::fromUtf8(e.what()));
        }
        if (held >= row.frames)
            continue;
        if (correction.isEmpty())
            correction = QStringLiteral("frame count %1 corrected to %2").arg(row.frames).arg(held);
        qCWarning(lcStore).noquote() << QStringLiteral("stored instance %1: %2").arg(row.sopInstanceUid, correction);
        sql::PreparedStatement update = db.prepare("UPDATE dicomTags SET NumberOfFrames = ?, frame = ? WHERE SOPInstanceUID = ?");
        update->bind(1, double(held));
        update->bind(2, qint64(held));
        update->bind(3, row.sopInstanceUid);
        update->run();
    }
}

// Each step brings the schema from version i to i + 1; the list only ever grows.
using Migration = void (*)(sql::Database &);
const Migration kMigrations[] = {migrateTo1, migrateTo2};
static_assert(std::size(kMigrations) == DicomStore::schemaVersion);

struct Failure {
    QString message;
};

template <typename T>
using Outcome = std::variant<T, Failure>;

struct Nothing {};

template <typename T, typename Job>
Outcome<T> outcomeOf(Job &&job) {
    try {
        return job();
    } catch (const std::exception &e) {
        return Failure{QString::fromUtf8(e.what())};
    } catch (...) {
        return Failure{QStringLiteral("unknown failure")};
    }
}

// A commit carries at most this much, so that a burst of large files is not held in one
// transaction; a single larger file still goes alone.
constexpr int kMaxFilesPerCommit = 16;
constexpr qsizetype kMaxBytesPerCommit = qsizetype(64) << 20;

} // namespace

// A file handed to addDicomBinary. Its parse starts on the parse pool when it is issued; its rows
// are written by the first write job that reaches it (its own, or an earlier file's that was
// issued just before it).
struct DicomStore::PendingFile {
    qint64 sequence = 0;
    QByteArray bytes;
    QFuture<Outcome<DicomTagRecord>> record;
    QString correction; // written by the parse, read after its result
    QByteArray part10;  // the bytes as stored (toolkit::DicomFile::asPart10); as `correction`
    std::optional<Outcome<QString>> stored; // set and read on the store's thread only
    bool replaced = false;                  // as `stored`; meaningful once it holds a UID
};

// The one connection and the one thread that uses it. Jobs run in the order posted.
struct DicomStore::Worker {
    explicit Worker(QString path) : path(std::move(path)) {
        pool.setMaxThreadCount(1);
        pool.setExpiryTimeout(-1);
    }

    // Posts a job; jobs run in the order of their sequence numbers. A file is listed as pending
    // under the same lock, so the pending list is in that order too.
    template <typename Job>
    auto issue(Job &&job, const std::shared_ptr<PendingFile> &file = nullptr) {
        std::lock_guard lock(mutex);
        if (file) {
            file->sequence = issued;
            pending.push_back(file);
        }
        ++issued;
        return QtConcurrent::run(&pool, std::forward<Job>(job));
    }

    // The write job of `file`: unless an earlier job wrote it already, its commit group is
    // written in one transaction (one commit, and one write of the tables' index pages).
    StoredFile store(sql::Database &db, const std::shared_ptr<PendingFile> &file) {
        if (!file->stored)
            commitGroup(db, takeCommitGroup(file));
        if (const auto *failure = std::get_if<Failure>(&*file->stored))
            throw StoreError(failure->message);
        return {std::get<QString>(*file->stored), file->correction, file->replaced};
    }

    // The group commit rule: `file` and the files issued right after it with no other job
    // between (so writes stay in the order issued), at most kMaxFilesPerCommit files and
    // kMaxBytesPerCommit bytes, a larger file alone. Takes them off the pending list.
    std::vector<std::shared_ptr<PendingFile>> takeCommitGroup(const std::shared_ptr<PendingFile> &file) {
        std::vector<std::shared_ptr<PendingFile>> group;
        {
            std::lock_guard lock(mutex);
            // Files whose jobs failed before they got here (the database would not open) are
            // still listed; their callers have their failure already.
            while (!pending.empty() && pending.front()->sequence < file->sequence)
                pending.pop_front();
            qsizetype bytes = 0;
            while (!pending.empty() && pending.front()->sequence == file->sequence + qint64(group.size()) &&
                   int(group.size()) < kMaxFilesPerCommit &&
                   (group.empty() || bytes + pending.front()->bytes.size() <= kMaxBytesPerCommit)) {
                bytes += pending.front()->bytes.size();
                group.push_back(pending.front());
                pending.pop_front();
            }
        }
        if (group.empty())
            throw StoreError(QStringLiteral("a file was issued out of order"));
        return group;
    }

    // Each file's file row and tag row in the group's one transaction; a group that fails is
    // rolled back and each of its files written again alone, for its own outcome.
    static void commitGroup(sql::Database &db, const std::vector<std::shared_ptr<PendingFile>> &group) {
        std::vector<std::pair<PendingFile *, DicomTagRecord>> ready;
        for (const std::shared_ptr<PendingFile> &file : group) {
            Outcome<DicomTagRecord> parsed = file->record.result();
            if (const auto *failure = std::get_if<Failure>(&parsed))
                file->stored = *failure;
            else if (const DicomTagRecord &record = std::get<DicomTagRecord>(parsed);
                     !record.SOPInstanceUID || record.SOPInstanceUID->isEmpty())
                file->stored = Failure{QStringLiteral("the file has no SOP Instance UID (0008,0018)")};
            else
                ready.emplace_back(file.get(), std::move(std::get<DicomTagRecord>(parsed)));
        }
        auto write = [&db](auto begin, auto end) {
            sql::Transaction transaction(db);
            std::vector<bool> replaced;
            for (auto it = begin; it != end; ++it)
                replaced.push_back(writeFileRows(db, it->first->part10, it->second));
            transaction.commit();
            for (auto it = begin; it != end; ++it) {
                it->first->stored = *it->second.SOPInstanceUID;
                it->first->replaced = replaced[std::size_t(it - begin)];
            }
        };
        const Outcome<Nothing> together = outcomeOf<Nothing>([&] {
            write(ready.begin(), ready.end());
            return Nothing{};
        });
        if (std::holds_alternative<Nothing>(together))
            return;
        // The group failed as a whole and was rolled back: each file again alone, for its own outcome.
        for (auto it = ready.begin(); it != ready.end(); ++it) {
            const Outcome<Nothing> alone = outcomeOf<Nothing>([&] {
                write(it, it + 1);
                return Nothing{};
            });
            if (const auto *failure = std::get_if<Failure>(&alone))
                it->first->stored = *failure;
        }
    }

    sql::Database &db() {
        if (!database) {
            makeOwnerOnlyPath(QFileInfo(path).absolutePath());
            database = std::make_unique<sql::Database>(path);
            // Before the first write: SQLite gives its log and shared-memory files the mode of
            // the database when it makes them. Those of an earlier version are made private too.
            for (const char *suffix : {"", "-wal", "-shm", "-journal"})
                if (!makeOwnerOnly(path + QLatin1String(suffix)))
                    qCWarning(lcStore) << "cannot make" << path + QLatin1String(suffix) << "private to its owner";
            // Takes on a new file only (before WAL and the first table); an older store keeps its
            // pages. A whole CT file then fills about 32 overflow pages rather than 128.
            database->exec("PRAGMA page_size = 16384");
            // A write-ahead log: readers and the writer, also of another process on the same
            // profile (the viewer and a command at once), never shut each other out, as a rollback
            // journal makes them do for a whole commit.
            database->exec("PRAGMA journal_mode = WAL");
            // A checkpoint (which syncs the log and the file) once the log holds 64 MiB rather than
            // the default 1000 pages; after each the log is cut back to that size.
            constexpr qint64 logBytes = qint64(64) << 20;
            qint64 pageBytes = 4096;
            if (sql::PreparedStatement size = database->prepare("PRAGMA page_size"); size->step())
                pageBytes = size->integer(0);
            // Both values are numbers formatted here; PRAGMA takes no parameters.
            database->exec(QByteArray("PRAGMA wal_autocheckpoint = " + QByteArray::number(logBytes / pageBytes)).constData());
            database->exec(QByteArray("PRAGMA journal_size_limit = " + QByteArray::number(logBytes)).constData());
            // FULL syncs the log at every commit, so a commit that returned (and with it every file
            // the store reports) survives a power loss, not only a crash of the program; a group
            // commit pays that once for its files.
            database->exec("PRAGMA synchronous = FULL");
            const int version = database->userVersion();
            if (version > schemaVersion)
                throw StoreError(QStringLiteral("the database %1 has schema version %2, newer than this program's %3")
                                     .arg(path)
                                     .arg(version)
                                     .arg(schemaVersion));
            if (version < schemaVersion) {
                sql::Transaction transaction(*database);
                for (int v = version; v < schemaVersion; ++v)
                    kMigrations[v](*database);
                database->setUserVersion(schemaVersion);
                transaction.commit();
            }
        }
        return *database;
    }

    QString path;
    std::unique_ptr<sql::Database> database;
    std::mutex mutex;
    qint64 issued = 0;                               // sequence number of the next job
    std::deque<std::shared_ptr<PendingFile>> pending; // issued files not yet written, in order
    // Parses files while the store's thread writes earlier ones.
    QThreadPool parsers;
    // Last, so that it is the first to go: it waits for the running job, which uses the rest.
    QThreadPool pool;
};

DicomStore &DicomStore::shared() {
    static DicomStore *store = new DicomStore;
    return *store;
}

DicomStore::DicomStore() : m_path(QDir(Profile::shared().dir()).filePath(QStringLiteral("DicomDB"))) {
    m_worker = std::make_unique<Worker>(m_path);
    if (auto *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { flush(); });
}

DicomStore::~DicomStore() = default;

void DicomStore::setPath(const QString &path) {
    flush();
    m_path = path;
    m_worker = std::make_unique<Worker>(path);
}

void DicomStore::flush() { m_worker->pool.waitForDone(); }

template <typename T>
QCoro::Task<T> DicomStore::run(std::function<T(sql::Database &)> job, std::shared_ptr<PendingFile> file) {
    Worker *worker = m_worker.get();
    QFuture<Outcome<T>> future = worker->issue(
        [worker, job = std::move(job)]() -> Outcome<T> { return outcomeOf<T>([&] { return job(worker->db()); }); }, file);
    Outcome<T> outcome = co_await future;
    if (auto *failure = std::get_if<Failure>(&outcome))
        throw StoreError(failure->message);
    co_return std::get<T>(std::move(outcome));
}

QCoro::Task<> DicomStore::runVoid(std::function<void(sql::Database &)> job) {
    // Named locals only: GCC 12 destroys temporaries of a co_await expression twice.
    QCoro::Task<Nothing> task = run<Nothing>([job = std::move(job)](sql::Database &db) {
        job(db);
        return Nothing{};
    });
    co_await task;
}

QCoro::Task<> DicomStore::init() {
    toolkit::RequestHooks::install(storeRequestHook);
    // Opening the database brings its schema up to date.
    return runVoid([](sql::Database &db) { db.userVersion(); });
}

QCoro::Task<StoredFile> DicomStore::storeDicomBinary(QByteArray bytes) {
    Worker *worker = m_worker.get();
    auto file = std::make_shared<PendingFile>();
    file->bytes = std::move(bytes);
    file->record = QtConcurrent::run(&worker->parsers, [bytes = file->bytes, correction = &file->correction,
                                                        part10 = &file->part10] {
        return outcomeOf<DicomTagRecord>([&] {
            *part10 = toolkit::DicomFile::asPart10(bytes);
            return readTagRecord(toolkit::DicomFile::parse(*part10), correction);
        });
    });
    return run<StoredFile>([worker, file](sql::Database &db) { return worker->store(db, file); }, file);
}

QCoro::Task<QString> DicomStore::addDicomBinary(QByteArray bytes) {
    // Named tasks only: GCC 12 destroys temporaries of a co_await expression twice.
    QCoro::Task<StoredFile> storing = storeDicomBinary(std::move(bytes));
    StoredFile stored = co_await storing;
    co_return stored.sopInstanceUid;
}

QCoro::Task<QList<DicomTagRecord>> DicomStore::getAllIndexedDBDicomTags() {
    return run<QList<DicomTagRecord>>(&allTagRows);
}

QCoro::Task<bool> DicomStore::hasBinary(QString uid) {
    return run<bool>([uid](sql::Database &db) {
        sql::PreparedStatement s = db.prepare("SELECT count(*) FROM dicomBinary WHERE SOPInstanceUID = ?");
        s->bind(1, uid);
        return s->step() && s->integer(0) == 1;
    });
}

QCoro::Task<QByteArray> DicomStore::getBinary(QString uid) {
    return run<QByteArray>([uid](sql::Database &db) {
        sql::PreparedStatement s = db.prepare("SELECT binary FROM dicomBinary WHERE SOPInstanceUID = ?");
        s->bind(1, uid);
        if (!s->step())
            throw StoreError(QStringLiteral("no stored file for SOP Instance UID %1").arg(uid));
        const QByteArray bytes = s->blob(0);
        return bytes;
    });
}

QCoro::Task<QHash<QString, StudyIdentity>> DicomStore::getStudyIdentities(QStringList sopInstanceUids) {
    return run<QHash<QString, StudyIdentity>>([uids = std::move(sopInstanceUids)](sql::Database &db) {
        QHash<QString, StudyIdentity> identities;
        for (const QString &uid : uids) {
            sql::PreparedStatement s = db.prepare("SELECT binary FROM dicomBinary WHERE SOPInstanceUID = ?");
            s->bind(1, uid);
            if (!s->step())
                continue;
            try {
                const toolkit::DicomFile file = toolkit::DicomFile::parse(s->blob(0));
                const toolkit::DataSetView dataSet = file.dataSet();
                // Names are shown and typed in the user's script: UTF-8 files are read as such;
                // any other character set by the rule of every other text field.
                const bool utf8 = dataSet.value(toolkit::Tag{0x0008, 0x0005}).value_or(QByteArray()).contains("ISO_IR 192");
                const auto text = [&](quint16 group, quint16 element) -> std::optional<QString> {
                    const std::optional<QByteArray> value = dataSet.value(toolkit::Tag{group, element});
                    if (!value || value->isEmpty())
                        return std::nullopt;
                    const qsizetype end = value->indexOf('\0');
                    QString read = utf8 ? QString::fromUtf8(end < 0 ? *value : value->left(end)).trimmed() : readTextValue(*value);
                    return read.isEmpty() ? std::nullopt : std::optional<QString>(read);
                };
                identities.insert(uid, {.patientName = text(0x0010, 0x0010),
                                        .patientId = text(0x0010, 0x0020),
                                        .accessionNumber = text(0x0008, 0x0050)});
            } catch (const std::exception &e) {
                qCWarning(lcStore).noquote() << QStringLiteral("stored instance %1 names no patient: %2").arg(uid, QString::fromUtf8(e.what()));
            }
        }
        return identities;
    });
}

QCoro::Task<> DicomStore::addMeasurementReport(MeasurementReport report) {
    return runVoid([report = std::move(report)](sql::Database &db) {
        sql::Transaction transaction(db);
        sql::PreparedStatement insert = db.prepare("INSERT INTO measurementReport (saveTime, measurements) VALUES (?, ?)");
        insert->bind(1, report.saveTime);
        insert->bind(2, QString::fromUtf8(QJsonDocument(report.measurements).toJson(QJsonDocument::Compact)));
        insert->run();
        const qint64 id = db.lastInsertRowId();
        db.prepare("DELETE FROM measurementReport WHERE id < ?")->bind(1, id).run();
        transaction.commit();
    });
}

QCoro::Task<std::optional<MeasurementReport>> DicomStore::getMeasurementReport() {
    return run<std::optional<MeasurementReport>>([](sql::Database &db) {
        sql::PreparedStatement s = db.prepare("SELECT id, saveTime, measurements FROM measurementReport ORDER BY id DESC LIMIT 1");
        if (!s->step())
            return std::optional<MeasurementReport>();
        MeasurementReport report;
        report.id = s->integer(0);
        report.saveTime = s->text(1);
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(s->text(2).toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !document.isArray())
            throw StoreError(QStringLiteral("The saved measurement report (saved %1) is damaged: %2")
                                 .arg(report.saveTime, error.error != QJsonParseError::NoError ? error.errorString()
                                                                                               : QStringLiteral("not a list")));
        report.measurements = document.array();
        return std::optional<MeasurementReport>(report);
    });
}

namespace {

QCoro::Task<> logDeletion(QCoro::Task<> deletion) {
    try {
        co_await deletion;
        // One line per table deleted.
        // English: "deletion done"
        qCInfo(lcStore).noquote() << "删除完成";
        // English: "deletion done"
        qCInfo(lcStore).noquote() << "删除完成";
    } catch (const std::exception &e) {
        qCWarning(lcStore) << "deleting a series failed:" << e.what();
    }
}

} // namespace

void DicomStore::deleteSeries(const QString &uid) {
    // Both tables in one transaction: a kill or a failure between them would leave tags without
    // their file, or a file the tree no longer lists.
    detach(logDeletion(runVoid([uid](sql::Database &db) {
        sql::Transaction transaction(db);
        // A grouping key's series is also the one instance without a Series Instance UID that
        // the key was made from.
        const std::optional<QString> sop = instanceOfSeriesKey(uid);
        for (const char *sql : {"DELETE FROM dicomBinary WHERE SeriesInstanceUID = ? OR "
                                "(SOPInstanceUID = ? AND ifnull(SeriesInstanceUID, '') = '')",
                                "DELETE FROM dicomTags WHERE SeriesInstanceUID = ? OR "
                                "(SOPInstanceUID = ? AND ifnull(SeriesInstanceUID, '') = '')"}) {
            sql::PreparedStatement statement = db.prepare(sql);
            statement->bind(1, uid);
            sop ? statement->bind(2, *sop) : statement->bindNull(2);
            statement->run();
        }
        transaction.commit();
    })));
}

QCoro::Task<StoreCheck> DicomStore::check() {
    return run<StoreCheck>([](sql::Database &db) {
        StoreCheck c;
        auto count = [&db](const char *sql) {
            sql::PreparedStatement s = db.prepare(sql);
            const qint64 n = s->step() ? s->integer(0) : 0;
            return n;
        };
        sql::PreparedStatement integrity = db.prepare("PRAGMA integrity_check");
        QStringList findings;
        while (integrity->step())
            findings << integrity->text(0);
        c.integrity = findings.join(QLatin1Char('\n'));
        c.files = count("SELECT count(*) FROM dicomBinary");
        c.tagRows = count("SELECT count(*) FROM dicomTags");
        c.filesWithoutTags = count("SELECT count(*) FROM dicomBinary b WHERE NOT EXISTS "
                                   "(SELECT 1 FROM dicomTags t WHERE t.SOPInstanceUID = b.SOPInstanceUID)");
        c.tagsWithoutFile = count("SELECT count(*) FROM dicomTags t WHERE NOT EXISTS "
                                  "(SELECT 1 FROM dicomBinary b WHERE b.SOPInstanceUID = t.SOPInstanceUID)");
        return c;
    });
}

} // namespace tavorin
