#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace tavorin::sql {

// A failure of SQLite, with its message and the statement it came from.
class SqlError : public std::runtime_error {
public:
    SqlError(int code, const QString &message);
    int code() const { return m_code; }

private:
    int m_code;
};

// One prepared statement. Values are only ever bound, never spliced into SQL text.
// Owned by its Database; used on the database's thread only.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Parameters are 1-based, as in SQLite.
    Statement &bind(int index, const QString &text);
    Statement &bind(int index, const QByteArray &blob);
    Statement &bind(int index, double value);
    Statement &bind(int index, qint64 value);
    Statement &bindNull(int index);

    // Advances; true while a row is available.
    bool step();
    // Runs a statement that returns no rows.
    void run();
    // Clears bindings and rewinds, ready to bind again; ends the read the statement held open.
    // Never throws.
    void reset() noexcept;

    bool isNull(int column) const;
    bool isText(int column) const;
    QString text(int column) const;
    QByteArray blob(int column) const;
    double real(int column) const;
    qint64 integer(int column) const;

private:
    void check(int rc) const;

    sqlite3 *m_db;
    sqlite3_stmt *m_stmt = nullptr;
};

// A cached statement lent for one use. It is reset when the handle goes, however the use ends, so
// that no half-read query keeps a read transaction open (which stops every checkpoint).
class PreparedStatement {
public:
    explicit PreparedStatement(Statement &statement) : m_statement(&statement) {}
    ~PreparedStatement() {
        if (m_statement)
            m_statement->reset();
    }
    PreparedStatement(PreparedStatement &&other) noexcept : m_statement(other.m_statement) { other.m_statement = nullptr; }
    PreparedStatement(const PreparedStatement &) = delete;
    PreparedStatement &operator=(const PreparedStatement &) = delete;
    PreparedStatement &operator=(PreparedStatement &&) = delete;

    Statement *operator->() const { return m_statement; }
    Statement &operator*() const { return *m_statement; }

private:
    Statement *m_statement;
};

// One connection to a database file, with its prepared statements cached by SQL text.
// Not thread-safe: the owner keeps it on one thread at a time.
class Database {
public:
    explicit Database(const QString &path);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Runs SQL without parameters (schema, pragmas).
    void exec(const char *sql);
    // The cached statement for `sql` (found by its text), ready to bind; reset when the handle goes.
    PreparedStatement prepare(const char *sql);

    int userVersion();
    void setUserVersion(int version);
    qint64 lastInsertRowId() const;
    sqlite3 *handle() const { return m_db; }

private:
    sqlite3 *m_db = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Statement>> m_statements;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless commit() ran.
class Transaction {
public:
    explicit Transaction(Database &db);
    ~Transaction();
    void commit();

private:
    Database &m_db;
    bool m_done = false;
};

} // namespace tavorin::sql
