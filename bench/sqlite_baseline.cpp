// Reference for the import benchmark: reads the files and inserts their bytes into a bare SQLite
// table, tuned as a database engineer would tune a bulk load: 16 KiB pages (set before the first
// table), WAL, synchronous NORMAL, one prepared statement inside one transaction.
// Usage: sqlite-baseline DB FILE...
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool exec(sqlite3 *db, const char *sql) {
    char *error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK)
        return true;
    std::fprintf(stderr, "sqlite-baseline: %s: %s\n", sql, error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    return false;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sqlite-baseline DB FILE...\n");
        return 2;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open(argv[1], &db) != SQLITE_OK)
        return 1;
    // The page size only takes on an empty file, so it comes before WAL and the table.
    if (!exec(db, "PRAGMA page_size = 16384") || !exec(db, "PRAGMA journal_mode = WAL") ||
        !exec(db, "PRAGMA synchronous = NORMAL") ||
        !exec(db, "CREATE TABLE IF NOT EXISTS files (name TEXT PRIMARY KEY, bytes BLOB)") || !exec(db, "BEGIN"))
        return 1;
    sqlite3_stmt *insert = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO files (name, bytes) VALUES (?, ?)", -1, &insert, nullptr) != SQLITE_OK)
        return 1;
    for (int i = 2; i < argc; ++i) {
        // One sized read per file, as a tuned loader reads.
        std::ifstream in(argv[i], std::ios::binary | std::ios::ate);
        const std::streamoff size = in ? std::streamoff(in.tellg()) : -1;
        if (size < 0) {
            std::fprintf(stderr, "sqlite-baseline: cannot read %s\n", argv[i]);
            return 1;
        }
        std::vector<char> bytes(std::size_t(size), 0);
        in.seekg(0);
        if (!in.read(bytes.data(), std::streamsize(bytes.size())))
            return 1;
        sqlite3_bind_text(insert, 1, argv[i], -1, SQLITE_STATIC);
        sqlite3_bind_blob64(insert, 2, bytes.data(), bytes.size(), SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE)
            return 1;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    const bool committed = exec(db, "COMMIT");
    sqlite3_close(db);
    return committed ? 0 : 1;
}
