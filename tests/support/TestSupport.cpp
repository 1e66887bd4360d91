/*
 * Backs the test helpers with a process-wide log buffer, raw SQLite probes and a run of the
 * phantom program. Installing a capture clears the buffer and routes Qt messages into it, and
 * destroying it puts the earlier handler back. The SQLite helpers open and close a connection of
 * their own, so they see the database as another program would.
 */
#include "support/TestSupport.h"

#include "store/DicomStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QFileInfo>
#include <QMutex>

#include <sqlite3.h>

namespace tavorin::test {

namespace {

QMutex g_mutex;
QStringList g_lines;
QtMessageHandler g_previous = nullptr;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    {
        // Qt may call the handler from any thread, so the list is touched only under the lock.
        QMutexLocker lock(&g_mutex);
        g_lines << QStringLiteral("%1: %2").arg(QLatin1String(context.category ? context.category : "default"), message);
    }
    // Forwarded after the lock is released, so a slow earlier handler does not hold up other
    // threads' captures.
    if (g_previous)
        g_previous(type, context, message);
}

} // namespace

LogCapture::LogCapture() {
    QMutexLocker lock(&g_mutex);
    g_lines.clear();
    g_previous = qInstallMessageHandler(capture);
}

LogCapture::~LogCapture() { qInstallMessageHandler(g_previous); }

QStringList LogCapture::lines() const {
    QMutexLocker lock(&g_mutex);
    return g_lines;
}

bool LogCapture::contains(const QString &text) const {
    const QStringList all = lines();
    return std::any_of(all.cbegin(), all.cend(), [&](const QString &line) { return line.contains(text); });
}

bool nothingHoldsTheDatabase(const QString &path) {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and it must still be closed.
        sqlite3_close(db);
        return false;
    }
    // The COMMIT ends the transaction first, because a checkpoint cannot run inside one.
    const bool locked = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK &&
                        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &s, nullptr);
    const bool checkpointed = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) == 0;
    sqlite3_finalize(s);
    sqlite3_close(db);
    // A missing log file has size 0, so a rollback-journal database passes too.
    return locked && checkpointed && QFileInfo(path + QStringLiteral("-wal")).size() == 0;
}

bool execSql(const QString &path, const QString &sql) {
    sqlite3 *db = nullptr;
    // Without the create flag, a wrong path fails instead of leaving a new empty database.
    const bool opened = sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    const bool ran = opened && sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ran;
}

bool storePhantom(const QString &phantom, const QStringList &options) {
    QTemporaryDir files;
    QProcess program;
    program.start(phantom, QStringList{"--out", files.path()} + options);
    if (!program.waitForFinished(60000) || program.exitStatus() != QProcess::NormalExit || program.exitCode() != 0)
        return false;
    for (const QString &name : QDir(files.path()).entryList({"*.dcm"}, QDir::Files)) {
        QFile file(files.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        blockOn(DicomStore::shared().addDicomBinary(file.readAll()));
    }
    return true;
}

} // namespace tavorin::test
