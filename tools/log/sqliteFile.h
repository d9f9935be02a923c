// A thin owner of an SQLite connection and of prepared statements, so that every exit path
// finalizes and closes; errors come back as text for the caller to report.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace navlog {

class sqliteDb {
  public:
    sqliteDb() = default;
    ~sqliteDb();
    sqliteDb(sqliteDb &&other) noexcept;
    sqliteDb &operator=(sqliteDb &&other) noexcept;
    sqliteDb(const sqliteDb &) = delete;
    sqliteDb &operator=(const sqliteDb &) = delete;

    // Opens (creating when asked, or only to read) a database file; false with the reason.
    bool open(const std::string &path, bool create, std::string &why, bool readOnly = false);
    void close();
    bool isOpen() const { return db_ != nullptr; }
    sqlite3 *handle() const { return db_; }
    const std::string &path() const { return path_; }

    // Runs one or more statements that return nothing wanted; false with the reason.
    bool exec(std::string_view sql, std::string &why);
    // The first column of the first row of a query, as text or as a number.
    std::optional<std::string> queryText(const std::string &sql, std::string &why);
    std::optional<std::int64_t> queryInteger(const std::string &sql, std::string &why);
    std::string lastError() const;
    // The extended result code of the last call that failed (0 when none has).
    int errorCode() const { return code_; }

  private:
    int fail(int code);
    sqlite3 *db_ = nullptr;
    int code_ = 0;
    std::string path_;
};

class sqliteStatement {
  public:
    sqliteStatement() = default;
    ~sqliteStatement();
    sqliteStatement(const sqliteStatement &) = delete;
    sqliteStatement &operator=(const sqliteStatement &) = delete;

    bool prepare(const sqliteDb &db, std::string_view sql, std::string &why);
    void finalize();
    sqlite3_stmt *get() const { return stmt_; }

  private:
    sqlite3_stmt *stmt_ = nullptr;
};

}  // namespace navlog
