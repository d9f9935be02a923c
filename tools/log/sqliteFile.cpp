/*
 * Owns an SQLite connection and its prepared statements so that each handle is released once: a
 * move hands the handle over and leaves the source empty, and open, prepare and the destructors
 * first close or finalize whatever was held. Failures record an extended result code through
 * fail() and come back as text in the caller's why. Statements are prepared against a connection's
 * raw handle, so a sqliteStatement must not outlive the sqliteDb it was prepared on.
 */
#include "log/sqliteFile.h"

#include <utility>

namespace navlog {

sqliteDb::~sqliteDb() {
    close();
}

sqliteDb::sqliteDb(sqliteDb &&other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)) {}

sqliteDb &sqliteDb::operator=(sqliteDb &&other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

bool sqliteDb::open(const std::string &path, bool create, std::string &why, bool readOnly) {
    // Any connection already held is closed first, so calling open again replaces it.
    close();
    int flags = readOnly ? SQLITE_OPEN_READONLY
                : create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                         : SQLITE_OPEN_READWRITE;
    // No shared cache, no mutexes: each connection belongs to one thread.
    flags |= SQLITE_OPEN_NOMUTEX;
    code_ = 0;
    // sqlite3_open_v2 can hand back a connection even when it fails; the message and extended code
    // are then taken from it before it is closed.
    if (int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr); rc != SQLITE_OK) {
        code_ = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
        why = path + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open");
        close();
        return false;
    }
    path_ = path;
    // A reader and the writer meet only for the moment of a commit or a checkpoint.
    sqlite3_busy_timeout(db_, 5000);
    // With extended codes on, errcode tells apart, for example, the kinds of I/O error that a
    // plain SQLITE_IOERR would merge.
    sqlite3_extended_result_codes(db_, 1);
    return true;
}

void sqliteDb::close() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
}

// The connection's own extended code wins; the passed code is used only when there is no
// connection or it reports 0.
int sqliteDb::fail(int code) {
    code_ = db_ != nullptr ? sqlite3_extended_errcode(db_) : code;
    if (code_ == 0) code_ = code;
    return code_;
}

std::string sqliteDb::lastError() const {
    return db_ != nullptr ? sqlite3_errmsg(db_) : "not open";
}

bool sqliteDb::exec(std::string_view sql, std::string &why) {
    char *message = nullptr;
    std::string text(sql);
    // sqlite3_exec allocates the message itself, so it is freed with sqlite3_free whether or not
    // it was set.
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    fail(0);
    why = message != nullptr ? message : lastError();
    sqlite3_free(message);
    return false;
}

std::optional<std::string> sqliteDb::queryText(const std::string &sql, std::string &why) {
    sqliteStatement stmt;
    if (!stmt.prepare(*this, sql, why)) {
        fail(0);
        return std::nullopt;
    }
    int rc = sqlite3_step(stmt.get());
    // A query that returns no row is not an error here: code_ is left alone and why says "no
    // result".
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(rc);
    if (rc == SQLITE_ROW) {
        const unsigned char *text = sqlite3_column_text(stmt.get(), 0);
        // A NULL first column comes back as an empty string, not as nullopt.
        return std::string(text != nullptr ? reinterpret_cast<const char *>(text) : "");
    }
    why = rc == SQLITE_DONE ? "no result" : lastError();
    return std::nullopt;
}

std::optional<std::int64_t> sqliteDb::queryInteger(const std::string &sql, std::string &why) {
    sqliteStatement stmt;
    if (!stmt.prepare(*this, sql, why)) {
        fail(0);
        return std::nullopt;
    }
    int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(rc);
    if (rc == SQLITE_ROW) return sqlite3_column_int64(stmt.get(), 0);
    why = rc == SQLITE_DONE ? "no result" : lastError();
    return std::nullopt;
}

sqliteStatement::~sqliteStatement() {
    finalize();
}

bool sqliteStatement::prepare(const sqliteDb &db, std::string_view sql, std::string &why) {
    finalize();
    // The length is passed, so the SQL need not be NUL-terminated; PERSISTENT tells SQLite that
    // the statement will be reused many times.
    if (sqlite3_prepare_v3(db.handle(), sql.data(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) == SQLITE_OK) {
        return true;
    }
    why = db.lastError();
    stmt_ = nullptr;
    return false;
}

void sqliteStatement::finalize() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
}

}  // namespace navlog
