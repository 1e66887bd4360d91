#include "store/DicomStore.h"

#include "app/Async.h"
#include "app/Log.h"
#include "app/Profile.h"
#include "store/StoreImageAccess.h"
#include "store/TagReader.h"
#include "store/sqlite/Database.h"
#include "toolkit/dicom/DicomFile.h"
#include "toolkit/loading/RequestHooks.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QDir>
#include <QJsonDocument>
#include <QThreadPool>
#include <QtConcurrent>

#include <cmath>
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

// Each step brings the schema from version i to i + 1; the list only ever grows.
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

using Migration = void (*)(sql::Database &);
const Migration kMigrations[] = {migrateTo1};
static_assert(std::size(kMigrations) == DicomStore::schemaVersion);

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

QString storedFile(sql::Database &db, const QByteArray &bytes) {
    const DicomTagRecord record = readTagRecord(bytes);
    if (!record.SOPInstanceUID || record.SOPInstanceUID->isEmpty())
        throw StoreError(QStringLiteral("the file has no SOP Instance UID (0008,0018)"));
    // The file and its tags go in together, so neither can be left without the other.
    sql::Transaction transaction(db);
    sql::PreparedStatement file = db.prepare("INSERT OR REPLACE INTO dicomBinary (SOPInstanceUID, StudyInstanceUID, "
                                      "SeriesInstanceUID, binary) VALUES (?, ?, ?, ?)");
    file->bind(1, *record.SOPInstanceUID);
    record.StudyInstanceUID ? file->bind(2, *record.StudyInstanceUID) : file->bindNull(2);
    record.SeriesInstanceUID ? file->bind(3, *record.SeriesInstanceUID) : file->bindNull(3);
    file->bind(4, bytes);
    file->run();
    writeTagRow(db, record);
    transaction.commit();
    return *record.SOPInstanceUID;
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
        rows << record;
    }
    return rows;
}

} // namespace

// The one connection and the one thread that uses it. Jobs run in the order posted.
struct DicomStore::Worker {
    explicit Worker(QString path) : path(std::move(path)) {
        pool.setMaxThreadCount(1);
        pool.setExpiryTimeout(-1);
    }

    sql::Database &db() {
        if (!database) {
            QDir().mkpath(QFileInfo(path).absolutePath());
            database = std::make_unique<sql::Database>(path);
            database->exec("PRAGMA journal_mode = WAL");
            // After each checkpoint the log is cut back to this size rather than kept at its peak.
            database->exec("PRAGMA journal_size_limit = 8388608");
            // With WAL, NORMAL survives a crash of the program; only a power loss may drop the
            // last commits, and the file stays consistent either way.
            database->exec("PRAGMA synchronous = NORMAL");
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
    QThreadPool pool;
    std::unique_ptr<sql::Database> database;
};

namespace {

struct Failure {
    QString message;
};

template <typename T>
using Outcome = std::variant<T, Failure>;

struct Nothing {};

} // namespace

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
QCoro::Task<T> DicomStore::run(std::function<T(sql::Database &)> job) {
    Worker *worker = m_worker.get();
    QFuture<Outcome<T>> future = QtConcurrent::run(&worker->pool, [worker, job = std::move(job)]() -> Outcome<T> {
        try {
            return job(worker->db());
        } catch (const std::exception &e) {
            return Failure{QString::fromUtf8(e.what())};
        } catch (...) {
            return Failure{QStringLiteral("unknown failure")};
        }
    });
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

QCoro::Task<QString> DicomStore::addDicomBinary(QByteArray bytes) {
    return run<QString>([bytes = std::move(bytes)](sql::Database &db) { return storedFile(db, bytes); });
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
        report.measurements = QJsonDocument::fromJson(s->text(2).toUtf8()).array();
        return std::optional<MeasurementReport>(report);
    });
}

namespace {

QCoro::Task<> logDeletion(QCoro::Task<> deletion) {
    try {
        co_await deletion;
        qCInfo(lcStore).noquote() << "删除完成";
    } catch (const std::exception &e) {
        qCWarning(lcStore) << "deleting a series failed:" << e.what();
    }
}

} // namespace

void DicomStore::deleteSeries(const QString &uid) {
    for (const char *sql : {"DELETE FROM dicomBinary WHERE SeriesInstanceUID = ?",
                            "DELETE FROM dicomTags WHERE SeriesInstanceUID = ?"}) {
        detach(logDeletion(runVoid([uid, sql](sql::Database &db) { db.prepare(sql)->bind(1, uid).run(); })));
    }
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
