/*
 * Wraps one SQLite connection so that failures arrive as SqlError. Database compiles each SQL text
 * once and lends the cached Statement through a handle; the caller binds, steps, reads columns,
 * and the handle's end resets it. Transaction brackets several such uses and rolls back unless
 * commit succeeded.
 */
#include "store/sqlite/Database.h"

#include <sqlite3.h>

namespace tavorin::sql {

SqlError::SqlError(int code, const QString &message) : std::runtime_error(message.toStdString()), m_code(code) {}

Statement::Statement(sqlite3 *db, const char *sql) : m_db(db) {
    // The persistent flag tells SQLite that the statement will be kept for long. With no tail
    // pointer, text after the first statement goes unnoticed.
    const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr);
    // SQLite leaves m_stmt null on failure, so nothing needs finalizing although the destructor
    // will not run.
    if (rc != SQLITE_OK)
        throw SqlError(rc, QStringLiteral("%1 in: %2").arg(QString::fromUtf8(sqlite3_errmsg(db)), QString::fromUtf8(sql)));
}

Statement::~Statement() { sqlite3_finalize(m_stmt); }

// SQLITE_ROW and SQLITE_DONE are the normal results of a step, not errors.
void Statement::check(int rc) const {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw SqlError(rc, QStringLiteral("%1 in: %2")
                               .arg(QString::fromUtf8(sqlite3_errmsg(m_db)), QString::fromUtf8(sqlite3_sql(m_stmt))));
}

Statement &Statement::bind(int index, const QString &text) {
    const QByteArray utf8 = text.toUtf8();
    // SQLite must copy here, because utf8 dies when this function returns.
    check(sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT));
    return *this;
}

Statement &Statement::bind(int index, const QByteArray &blob) {
    // The caller's array outlives the step that reads it; SQLite need not copy it.
    check(sqlite3_bind_blob64(m_stmt, index, blob.constData(), sqlite3_uint64(blob.size()), SQLITE_STATIC));
    return *this;
}

Statement &Statement::bind(int index, double value) {
    check(sqlite3_bind_double(m_stmt, index, value));
    return *this;
}

Statement &Statement::bind(int index, qint64 value) {
    check(sqlite3_bind_int64(m_stmt, index, value));
    return *this;
}

Statement &Statement::bindNull(int index) {
    check(sqlite3_bind_null(m_stmt, index));
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(m_stmt);
    check(rc);
    return rc == SQLITE_ROW;
}

void Statement::run() {
    while (step()) {
    }
}

// sqlite3_reset repeats the error of the last step, which was already thrown, so its result is
// ignored. It keeps the bindings; clearing them also drops pointers to callers' blobs.
void Statement::reset() noexcept {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

bool Statement::isNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
bool Statement::isText(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_TEXT; }

// The text is fetched before its size, because fetching may convert the value to UTF-8 and change
// its byte count.
QString Statement::text(int column) const {
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column));
    return QString::fromUtf8(data, sqlite3_column_bytes(m_stmt, column));
}

// Copies the bytes, since SQLite's pointer lasts only until the next step or reset.
QByteArray Statement::blob(int column) const {
    const auto *data = static_cast<const char *>(sqlite3_column_blob(m_stmt, column));
    return QByteArray(data, sqlite3_column_bytes(m_stmt, column));
}

// A NULL column reads as 0 in both number getters; isNull tells the two apart.
double Statement::real(int column) const { return sqlite3_column_double(m_stmt, column); }
qint64 Statement::integer(int column) const { return sqlite3_column_int64(m_stmt, column); }

Database::Database(const QString &path) {
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &m_db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const QString message = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("out of memory");
        // A failed open can still leave a handle to close, but only after its message has been
        // read.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        throw SqlError(rc, QStringLiteral("cannot open %1: %2").arg(path, message));
    }
    // Waits up to 5000 ms for another connection's lock before failing with SQLITE_BUSY.
    sqlite3_busy_timeout(m_db, 5000);
}

Database::~Database() {
    // Statements are finalized first; otherwise the connection would linger until the last of them
    // went.
    m_statements.clear();
    sqlite3_close_v2(m_db);
}

void Database::exec(const char *sql) {
    char *error = nullptr;
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const QString message = QString::fromUtf8(error ? error : sqlite3_errmsg(m_db));
        sqlite3_free(error);
        throw SqlError(rc, message);
    }
}

PreparedStatement Database::prepare(const char *sql) {
    // One statement exists per text, so preparing the same text again resets a use still in
    // progress. If compiling throws, the slot stays empty and the next call retries.
    auto &slot = m_statements[std::string(sql)];
    if (!slot)
        slot = std::make_unique<Statement>(m_db, sql);
    else
        slot->reset();
    return PreparedStatement(*slot);
}

int Database::userVersion() {
    PreparedStatement s = prepare("PRAGMA user_version");
    const int version = s->step() ? int(s->integer(0)) : 0;
    return version;
}

void Database::setUserVersion(int version) {
    // PRAGMA takes no parameters; the value is an int we formatted ourselves.
    exec(QStringLiteral("PRAGMA user_version = %1").arg(version).toUtf8().constData());
}

qint64 Database::lastInsertRowId() const { return sqlite3_last_insert_rowid(m_db); }

// Takes the write lock at once, so a conflict shows here and not midway. Transactions do not nest:
// SQLite refuses a second BEGIN.
Transaction::Transaction(Database &db) : m_db(db) { m_db.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    if (!m_done) {
        try {
            // A destructor must not throw, and ROLLBACK fails when SQLite has already rolled back
            // by itself.
            m_db.exec("ROLLBACK");
        } catch (...) {
        }
    }
}

void Transaction::commit() {
    m_db.exec("COMMIT");
    // Reached only if COMMIT succeeded; otherwise the destructor still rolls back.
    m_done = true;
}

} // namespace tavorin::sql
