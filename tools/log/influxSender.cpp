/*
 * Ships the rows of the day files to an InfluxDB server over HTTP, from a thread of its own, and
 * keeps in an outbox database how far each day got and which rows the server refused. start()
 * checks the settings, opens the outbox, loads the marks and only then starts the thread. In
 * run(), nextBatch() reads rows past a day's mark, deliver() posts them and splits the batch after
 * a refusal or a 413, post() sends one request and sorts its answer, and storeMark() records the
 * progress. The marks in sent_ are shared with other threads under marksMutex_, and the stop and
 * wake flags are shared under mutex_. stop() either aborts at once or, given a final try, lets the
 * thread send until a deadline.
 */
#include "log/influxSender.h"

#include <curl/curl.h>

#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>

namespace navlog {

namespace {

// Tag keys and values, and measurement names: commas, spaces and equals signs escaped.
std::string escapeKey(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '=') out += '\\';
        out += c;
    }
    return out;
}

// Wraps the text in double quotes and puts a backslash before each quote and backslash: a"b
// becomes "a\"b".
std::string escapeString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Drops only trailing CR, LF and space characters. Leading whitespace and tabs stay.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\n'))
        text.pop_back();
    return text;
}

// Returns the full size*count even when it keeps less, because libcurl ends the transfer with an
// error when a write callback reports fewer bytes than it was given. For example, with 400 bytes
// already held and a 300-byte chunk arriving, 112 bytes are appended.
std::size_t collectBody(char *data, std::size_t size, std::size_t count, void *user) {
    auto *body = static_cast<std::string *>(user);
    // Only the start of an error reply is worth a message.
    if (body->size() < 512)
        body->append(data, std::min<std::size_t>(size * count, 512 - body->size()));
    return size * count;
}

// The result goes after "rowid, received_us, " in nextBatch's query, so the stored columns start
// at index 2. That is the firstColumn nextBatch passes to lineFor.
std::string storedColumns() {
    return columnList().substr(2);
}

}  // namespace

// out is cleared first. With no file name the environment is read, and the call succeeds even when
// none of the three variables is set. With a file, success needs a token= or a user= line.
bool readCredentials(const std::string &file, influxCredentials &out, std::string &why,
                     std::string *warning) {
    out = {};
    if (file.empty()) {
        if (const char *t = std::getenv("INFLUX_TOKEN")) out.token = t;
        if (const char *u = std::getenv("INFLUX_USERNAME")) out.user = u;
        if (const char *p = std::getenv("INFLUX_PASSWORD")) out.password = p;
        return true;
    }
    std::ifstream in(file);
    if (!in) {
        why = file + ": cannot read the credentials";
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        line = trimmed(line);
        // Keys match only at the start of a trimmed line. A later line with the same key
        // overwrites an earlier one, and other lines are ignored.
        if (line.starts_with("token=")) out.token = line.substr(6);
        if (line.starts_with("user=")) out.user = line.substr(5);
        if (line.starts_with("password=")) out.password = line.substr(9);
    }
    if (out.token.empty() && out.user.empty()) {
        why = file + ": no token= or user= line";
        return false;
    }
    // As ssh does with a key anyone may read: used, but said, so that it gets fixed.
    struct stat st {};
    // 077 selects the group and other permission bits. A file at 0644 gives 044, which is
    // non-zero, so the warning reads "mode 644". A file at 0600 gives no warning.
    if (warning != nullptr && stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        *warning = file + ": other users may read or change these credentials (mode " + mode +
                   "); chmod 600 " + file;
    }
    return true;
}

namespace {

// A parsed address; null when curl cannot parse it.
struct parsedUrl {
    // Each instance holds its own curl URL handle. If curl_url returns null, parse() fails and no
    // part is read.
    CURLU *handle = curl_url();
    ~parsedUrl() { curl_url_cleanup(handle); }
    bool parse(const std::string &url) {
        return handle != nullptr &&
               curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    }
    std::optional<std::string> part(CURLUPart which) {
        char *text = nullptr;
        // An absent part comes back as an empty optional. curl's copy of the text is freed once it
        // is copied into a std::string.
        if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || text == nullptr) return {};
        std::string out = text;
        curl_free(text);
        return out;
    }
};

}  // namespace

// The checks run in order: it parses, has an http or https scheme, has a non-empty host, and has
// no query or fragment. The first check that fails sets why. A query is refused because the
// constructor appends "/write?db=..." to this address.
bool checkInfluxUrl(const std::string &url, std::string &why) {
    parsedUrl parsed;
    std::string example = " (an address such as http://shore.example:8086)";
    if (!parsed.parse(url)) {
        why = "--influx: not an address" + example;
        return false;
    }
    auto scheme = parsed.part(CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https")) {
        why = "--influx: only http:// and https:// are sent to" + example;
        return false;
    }
    auto host = parsed.part(CURLUPART_HOST);
    if (!host || host->empty()) {
        why = "--influx: no host" + example;
        return false;
    }
    if (parsed.part(CURLUPART_QUERY) || parsed.part(CURLUPART_FRAGMENT)) {
        why = "--influx: the address takes no ?query or #fragment; use --influx-db" + example;
        return false;
    }
    return true;
}

std::string displayUrl(const std::string &url) {
    parsedUrl parsed;
    // Only an address with a password is rewritten: any other is named as it was given, so that
    // its marks keep their name.
    if (!parsed.parse(url)) return "(an address navlog cannot read)";
    if (!parsed.part(CURLUPART_PASSWORD)) return url;
    // The rewritten address is curl's own rendering, which may differ in form from what was given.
    // If curl cannot render it, the fallback text is returned instead.
    curl_url_set(parsed.handle, CURLUPART_PASSWORD, "***", 0);
    return parsed.part(CURLUPART_URL).value_or("(an address with a password)");
}

std::string seriesKey(const influxOptions &o) {
    std::string key = escapeKey(o.measurement);
    if (!o.shipName.empty()) key += ",ship=" + escapeKey(o.shipName);
    return key;
}

// Builds one line-protocol line: the series, a space, the comma-separated fields, a space, the
// timestamp from the column before firstColumn, and a newline. The columns are read as
// channelCount channels starting at firstColumn, followed by the two age columns. In nextBatch the
// timestamp column is received_us, in microseconds, which matches the precision=u in writeUrl_.
std::string lineFor(sqlite3_stmt *row, int firstColumn, const std::string &series) {
    std::string fields;
    auto add = [&](std::string_view name, const std::string &value) {
        fields += fields.empty() ? "" : ",";
        fields += escapeKey(name);
        fields += '=';
        fields += value;
    };
    char number[40];
    auto real = [&](double v) {
        // to_chars without a precision writes the shortest text that reads back as the same
        // double, so 0.1 becomes "0.1".
        auto [end, ec] = std::to_chars(number, number + sizeof number, v);
        return std::string(number, end);
    };
    for (std::size_t i = 0; i < navproto::channelCount; ++i) {
        int column = firstColumn + static_cast<int>(i);
        int type = sqlite3_column_type(row, column);
        std::string_view name = navproto::knownChannels()[i];
        if (type == SQLITE_NULL) continue;
        // One type per field for ever: InfluxDB refuses a point whose field changes type.
        switch (navproto::fieldTypes[i]) {
            case navproto::fieldType::integer:
                // An integer field is written only when SQLite stored an integer, with an "i"
                // suffix, so 42 becomes 42i. A real or text value stored in that column is left
                // out.
                if (type == SQLITE_INTEGER)
                    add(name, std::to_string(sqlite3_column_int64(row, column)) + "i");
                break;
            case navproto::fieldType::real:
                // Non-finite values such as NaN or infinity are left out. Whatever is stored is
                // read through SQLite's conversion to double.
                if (double v = sqlite3_column_double(row, column); std::isfinite(v))
                    add(name, real(v));
                break;
            case navproto::fieldType::text:
                // sqlite3_column_text converts any non-null value to text, so a number stored in a
                // text channel is sent as a quoted string.
                add(name,
                    escapeString(reinterpret_cast<const char *>(sqlite3_column_text(row, column))));
                break;
        }
    }
    // The two columns after the channels hold the ship age and then the vehicle age. Each is left
    // out when it is NULL or not finite.
    int ages = firstColumn + static_cast<int>(navproto::channelCount);
    for (int a = 0; a < 2; ++a) {
        if (sqlite3_column_type(row, ages + a) == SQLITE_NULL) continue;
        double v = sqlite3_column_double(row, ages + a);
        if (std::isfinite(v))
            add(a == 0 ? navproto::shipAgeName : navproto::vehicleAgeName, real(v));
    }
    // A row with no usable field gives an empty string. nextBatch skips that row, but its mark
    // still moves past it.
    if (fields.empty()) return {};
    return series + " " + fields + " " +
           std::to_string(sqlite3_column_int64(row, firstColumn - 1)) + "\n";
}

namespace {

// Text bound without a copy: every caller keeps it alive until the statement has run.
void bindText(sqlite3_stmt *stmt, int index, std::string_view text) {
    // The length is passed explicitly, so the text need not end in a null character.
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// Written to user_version. openOutbox accepts 0, which is a fresh file, or this number.
constexpr int outboxVersion = 1;

// sent keeps one mark per destination and day: the last rowid handled and that row's received_us,
// which is NULL when unknown. refused keeps each row set aside, with the time and reason. The
// index serves readRefused's query by received time.
constexpr std::string_view outboxSchema =
    "CREATE TABLE IF NOT EXISTS sent(destination TEXT NOT NULL, day TEXT NOT NULL, "
    "sent_rowid INTEGER NOT NULL, sent_us INTEGER, PRIMARY KEY(destination, day));\n"
    "CREATE TABLE IF NOT EXISTS refused(destination TEXT NOT NULL, day TEXT NOT NULL, "
    "row INTEGER NOT NULL, received_us INTEGER NOT NULL, refused_us INTEGER NOT NULL, "
    "reason TEXT NOT NULL, PRIMARY KEY(destination, day, row));\n"
    "CREATE INDEX IF NOT EXISTS refused_received ON refused(received_us);\n";

std::string outboxPath(const std::string &dir) {
    return dir + "/" + std::string(outboxFileName);
}

// A monotonic clock, used for the final-try deadline so that a change to the wall clock cannot
// move it.
std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Wall-clock microseconds, used to record when a row was refused.
std::int64_t wallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What a day's files look like now: a commit changes the write-ahead log's size or time, a
// checkpoint the main file's.
std::string fileStamp(const std::string &path) {
    // Records the size, modification time to the nanosecond, and inode of the day file and of its
    // -wal file, or "-" for a file that is missing. A result looks like "4096,17.5,42;-;". The
    // inode also shows a file replaced by another of the same size.
    std::string stamp;
    for (const std::string &file : {path, path + "-wal"}) {
        struct stat st {};
        if (stat(file.c_str(), &st) != 0) {
            stamp += "-;";
            continue;
        }
        stamp += std::to_string(st.st_size) + "," + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec) + "," + std::to_string(st.st_ino) + ";";
    }
    return stamp;
}

struct replyHeaders {
    bool fromEngine = false;
};

// Called by curl once per header line. A case-insensitive match on the header name marks the reply
// as coming from InfluxDB. The full size is returned so that curl goes on.
std::size_t readHeader(char *data, std::size_t size, std::size_t count, void *user) {
    std::string_view line(data, size * count);
    constexpr std::string_view name = "x-influxdb-version:";
    if (line.size() >= name.size()) {
        bool same = true;
        for (std::size_t i = 0; same && i < name.size(); ++i)
            same = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
        if (same) static_cast<replyHeaders *>(user)->fromEngine = true;
    }
    return size * count;
}

struct abortFlags {
    std::atomic<bool> *abort;
    std::atomic<std::int64_t> *deadline;
};

// curl calls this progress callback during a transfer, and a non-zero return makes it abort the
// transfer. A deadline of 0 means none is set.
int abortWhenStopping(void *flags, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *f = static_cast<abortFlags *>(flags);
    std::int64_t deadline = f->deadline->load();
    return f->abort->load() || (deadline != 0 && steadyNs() > deadline) ? 1 : 0;
}

}  // namespace

// A missing outbox is not an error: it gives an empty list. A range with no start or end is bound
// as the int64 minimum or maximum. The match is half-open, from <= received_us < to, and the rows
// come ordered by received time and then row.
bool readRefused(const std::string &dir, const timeRange &range, std::vector<refusedRow> &out,
                 std::string &why) {
    out.clear();
    std::string path = outboxPath(dir);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return true;
    sqliteDb db;
    if (!db.open(path, false, why)) return false;
    sqliteStatement stmt;
    if (!stmt.prepare(db,
                      "SELECT destination, day, row, received_us, reason FROM refused "
                      "WHERE received_us >= ?1 AND received_us < ?2 ORDER BY received_us, row",
                      why)) {
        why = path + ": " + why;
        return false;
    }
    sqlite3_bind_int64(stmt.get(), 1,
                       range.fromUs.value_or(std::numeric_limits<std::int64_t>::min()));
    sqlite3_bind_int64(stmt.get(), 2,
                       range.toUs.value_or(std::numeric_limits<std::int64_t>::max()));
    auto text = [&](int column) {
        return std::string(reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), column)));
    };
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        out.push_back({text(0), text(1), sqlite3_column_int64(stmt.get(), 2),
                       sqlite3_column_int64(stmt.get(), 3), text(4)});
    }
    return true;
}

influxSender::influxSender(std::string dir, influxOptions options, sayFn say)
    : dir_(std::move(dir)), options_(std::move(options)), say_(std::move(say)) {
    std::string base = options_.url;
    while (base.ends_with('/')) base.pop_back();
    char *db = curl_easy_escape(nullptr, options_.database.c_str(), 0);
    std::string write = std::string("/write?db=") + db + "&precision=u";
    curl_free(db);
    writeUrl_ = base + write;
    shownUrl_ = displayUrl(options_.url);
    std::string shownBase = displayUrl(base);
    while (shownBase.ends_with('/')) shownBase.pop_back();
    series_ = seriesKey(options_);
    // A different measurement or ship tag makes different points: a destination of its own.
    destination_ = shownBase + write + " " + series_;
    // batchLimit_ starts at the configured size and is only ever lowered, by deliver after a 413.
    batchLimit_ = options_.batchBytes;
}

influxSender::~influxSender() {
    stop();
}

// Sets WAL mode and reads user_version before anything is written. Version 0 is a fresh file. Any
// version other than 0 or outboxVersion is refused.
bool influxSender::openOutbox(std::string &why) {
    std::string path = outboxPath(dir_);
    if (!outbox_.open(path, true, why)) return false;
    auto mode = outbox_.queryText("PRAGMA journal_mode=WAL", why);
    auto version = outbox_.queryInteger("PRAGMA user_version", why);
    if (!mode || !version) {
        why = path + ": " + why;
        return false;
    }
    if (*version != 0 && *version != outboxVersion) {
        why = path + ": outbox version " + std::to_string(*version) + ", this navlog keeps " +
              std::to_string(outboxVersion);
        return false;
    }
    // A mark lost to a power cut only sends some rows again: no need to sync every one.
    std::string setup = "PRAGMA synchronous=NORMAL;BEGIN;" + std::string(outboxSchema) +
                        "PRAGMA user_version=" + std::to_string(outboxVersion) + ";COMMIT;";
    if (!outbox_.exec(setup, why)) {
        why = path + ": " + why;
        return false;
    }
    return true;
}

// Reads this destination's marks into sent_. If there are none, or the query cannot be prepared,
// it falls back to the single mark an older layout kept in the newest day file.
void influxSender::loadMarks() {
    std::string why;
    sqliteStatement stmt;
    if (stmt.prepare(
            outbox_,
            "SELECT day, sent_rowid, coalesce(sent_us, 0) FROM sent WHERE destination = ?1", why)) {
        bindText(stmt.get(), 1, destination_);
        std::lock_guard lock(marksMutex_);
        while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
            sent_[reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0))] = {
                sqlite3_column_int64(stmt.get(), 1), sqlite3_column_int64(stmt.get(), 2)};
        }
        if (!sent_.empty()) return;
    }
    // A folder recorded by an older navlog keeps one mark per destination in the outbox table
    // of its newest day file: the days before the mark's were sent whole.
    std::vector<std::string> days = listDays(dir_);
    if (days.empty()) return;
    sqliteDb db;
    if (!openDayForReading(dayFilePath(dir_, days.back()), db, why)) return;
    sqliteStatement old;
    if (!old.prepare(db, "SELECT day, sent_rowid FROM outbox WHERE destination = ?1", why)) return;
    bindText(old.get(), 1, destination_);
    if (sqlite3_step(old.get()) != SQLITE_ROW) return;
    std::string markDay = reinterpret_cast<const char *>(sqlite3_column_text(old.get(), 0));
    std::int64_t markRowid = sqlite3_column_int64(old.get(), 1);
    // With days D1, D2 and D3 and an old mark at row 500 of D2, D1 is marked through its largest
    // rowid, D2 through 500, and D3 gets no mark. A day that cannot be opened gets no mark and is
    // sent from its start. Each mark is stored with receivedUs 0, so nextBatch's same-file check
    // does not apply to it.
    for (const auto &day : days) {
        if (day > markDay) break;
        std::int64_t through = markRowid;
        if (day < markDay) {
            sqliteDb dayDb;
            if (!openDayForReading(dayFilePath(dir_, day), dayDb, why)) continue;
            through =
                dayDb.queryInteger("SELECT coalesce(max(rowid), 0) FROM nav", why).value_or(0);
        }
        storeMark(day, {through, 0}, nullptr, {});
    }
}

// The order matters. The settings are checked first so that settingsAtFault can tell them apart
// from an outbox or HTTP client failure. The thread starts last because run() uses the outbox, the
// marks and curl_. The warning about file permissions is said only once the settings pass.
bool influxSender::start(std::string &why, bool *settingsAtFault) {
    std::string warning;
    bool settingsOk = readCredentials(options_.credentialsFile, credentials_, why, &warning) &&
                      checkInfluxUrl(options_.url, why);
    if (settingsAtFault != nullptr) *settingsAtFault = !settingsOk;
    if (!settingsOk) return false;
    if (!warning.empty()) say_(warning);
    if (!openOutbox(why)) return false;
    loadMarks();
    curl_ = curl_easy_init();
    if (curl_ == nullptr) {
        why = "cannot start the HTTP client";
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

// woken_ is set under the mutex so that a wake arriving between two waits is not lost. waitFor
// clears it.
void influxSender::wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    wakeUp_.notify_one();
}

// A positive finalTry on a running thread that is not yet stopping sets finishing_ and a deadline:
// 2.5 gives now plus 2.5e9 ns. Any other call stops the thread and aborts a transfer in progress.
void influxSender::stop(double finalTry) {
    {
        std::lock_guard lock(mutex_);
        if (finalTry > 0 && thread_.joinable() && !stopping_) {
            finishing_ = true;
            deadlineSteadyNs_ = steadyNs() + static_cast<std::int64_t>(finalTry * 1e9);
        } else {
            stopping_ = true;
            abort_ = true;
        }
        wakeUp_.notify_one();
    }
    // curl and the outbox are released only after the join, because the thread uses both.
    // stopping_ is set afterwards so that a later call, such as the destructor's, takes the
    // immediate path.
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL *>(curl_));
    curl_ = nullptr;
    outbox_.close();
}

// Gives the rowid through which the day was handled, or 0 when the day has no mark. The lock is
// needed because other threads call this while the sender thread updates sent_.
std::int64_t influxSender::sentThrough(const std::string &day) const {
    std::lock_guard lock(marksMutex_);
    auto it = sent_.find(day);
    return it == sent_.end() ? 0 : it->second.rowid;
}

// Returns on stop, on finishing, on a wake when wakeable, or on timeout, and clears woken_ in each
// case. Once finishing_ is set the wait returns at once. The result is false only when stopping.
bool influxSender::waitFor(double seconds, bool wakeable) {
    std::unique_lock lock(mutex_);
    wakeUp_.wait_for(lock, std::chrono::duration<double>(seconds),
                     [&] { return stopping_ || finishing_ || (wakeable && woken_); });
    woken_ = false;
    return !stopping_;
}

// The mark in memory is updated first, whatever happens to the database. The refused row and the
// mark that passes it share one IMMEDIATE transaction, so both are stored or neither is. Setting
// problem_ to "outbox" keeps the message from being repeated until another problem replaces it.
bool influxSender::storeMark(const std::string &day, mark at, const pendingLine *refused,
                             const std::string &reason) {
    {
        std::lock_guard lock(marksMutex_);
        sent_[day] = at;
    }
    std::string why;
    bool ok = outbox_.exec("BEGIN IMMEDIATE", why);
    if (ok && refused != nullptr) {
        sqliteStatement stmt;
        ok = stmt.prepare(outbox_,
                          "INSERT OR REPLACE INTO refused(destination, day, row, received_us, "
                          "refused_us, reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                          why);
        if (ok) {
            bindText(stmt.get(), 1, destination_);
            bindText(stmt.get(), 2, day);
            sqlite3_bind_int64(stmt.get(), 3, refused->rowid);
            sqlite3_bind_int64(stmt.get(), 4, refused->receivedUs);
            sqlite3_bind_int64(stmt.get(), 5, wallMicros());
            bindText(stmt.get(), 6, reason);
            ok = sqlite3_step(stmt.get()) == SQLITE_DONE;
        }
    }
    if (ok) {
        sqliteStatement stmt;
        // nullif turns a receivedUs of 0 into NULL, and loadMarks turns NULL back into 0 with
        // coalesce.
        ok = stmt.prepare(outbox_,
                          "INSERT INTO sent(destination, day, sent_rowid, sent_us) VALUES (?1, "
                          "?2, ?3, nullif(?4, 0)) ON CONFLICT(destination, day) DO UPDATE SET "
                          "sent_rowid = excluded.sent_rowid, sent_us = excluded.sent_us",
                          why);
        if (ok) {
            bindText(stmt.get(), 1, destination_);
            bindText(stmt.get(), 2, day);
            sqlite3_bind_int64(stmt.get(), 3, at.rowid);
            sqlite3_bind_int64(stmt.get(), 4, at.receivedUs);
            ok = sqlite3_step(stmt.get()) == SQLITE_DONE;
        }
    }
    if (ok) ok = outbox_.exec("COMMIT", why);
    if (!ok) {
        if (why.empty()) why = outbox_.lastError();
        std::string ignored;
        outbox_.exec("ROLLBACK", ignored);
        // Delivery goes on from the mark in memory; a restart sends these rows again.
        if (problem_ != "outbox")
            say_("cannot store how far delivery ashore got in " + outboxPath(dir_) + ": " + why);
        problem_ = "outbox";
    }
    return ok;
}

// Walks the days in listDays order and returns the first one with rows past its mark. It reads at
// most 20000 rows and stops once the lines reach the byte limit, which is the smaller of the
// configured and the learned limit. The query starts at the marked rowid itself so that the row
// can be checked against the mark.
bool influxSender::nextBatch(batch &out) {
    out = {};
    std::int64_t limit = std::min<std::int64_t>(options_.batchBytes, batchLimit_);
    for (const auto &day : listDays(dir_)) {
        std::string path = dayFilePath(dir_, day);
        // Taken before the read: a commit while reading shows as a change at the next look.
        std::string stamp = fileStamp(path);
        auto seen = exhausted_.find(day);
        if (seen != exhausted_.end() && seen->second == stamp) continue;
        mark from;
        {
            std::lock_guard lock(marksMutex_);
            if (auto it = sent_.find(day); it != sent_.end()) from = it->second;
        }
        sqliteDb db;
        std::string why;
        sqliteStatement stmt;
        if (openDayForReading(path, db, why) &&
            stmt.prepare(db,
                         "SELECT rowid, received_us, " + storedColumns() +
                             " FROM nav WHERE rowid >= ?1 ORDER BY rowid LIMIT 20000",
                         why)) {
            sqlite3_bind_int64(stmt.get(), 1, from.rowid);
            bool more = sqlite3_step(stmt.get()) == SQLITE_ROW;
            // The marked row first: a day file set aside and begun afresh holds other rows
            // under the same rowids, and is sent from its start.
            if (from.rowid > 0 && from.receivedUs != 0 &&
                (!more || sqlite3_column_int64(stmt.get(), 0) != from.rowid ||
                 sqlite3_column_int64(stmt.get(), 1) != from.receivedUs)) {
                say_(path +
                     " is not the file delivery ashore left off in: sending it from its start");
                from = {};
                {
                    std::lock_guard lock(marksMutex_);
                    sent_[day] = from;
                }
                sqlite3_reset(stmt.get());
                sqlite3_bind_int64(stmt.get(), 1, 0);
                more = sqlite3_step(stmt.get()) == SQLITE_ROW;
            }
            // The marked row was already handled, so it is stepped past. With no mark, rowid 1 is
            // kept.
            if (more && sqlite3_column_int64(stmt.get(), 0) == from.rowid && from.rowid > 0)
                more = sqlite3_step(stmt.get()) == SQLITE_ROW;
            std::int64_t bytes = 0;
            out.last = from;
            // The limit is checked before each row, so a batch can pass it by one line. With a
            // limit of 1000 and lines of 300 bytes, four lines make 1200 bytes.
            for (; more && bytes < limit; more = sqlite3_step(stmt.get()) == SQLITE_ROW) {
                std::int64_t rowid = sqlite3_column_int64(stmt.get(), 0);
                std::int64_t receivedUs = sqlite3_column_int64(stmt.get(), 1);
                out.last = {rowid, receivedUs};
                // Only rows whose rowid-1 is a multiple of every are sent. With every = 10 that is
                // rowids 1, 11, 21 and so on. Skipped rows still move out.last, so the mark passes
                // them.
                if ((rowid - 1) % options_.every != 0) continue;
                std::string line = lineFor(stmt.get(), 2, series_);
                if (line.empty()) continue;
                bytes += static_cast<std::int64_t>(line.size());
                out.lines.push_back({rowid, receivedUs, std::move(line)});
            }
            // A day returns even when the batch has no lines, because every row was skipped or
            // empty. deliver then only stores the mark.
            if (out.last.rowid > from.rowid) {
                out.day = day;
                return true;
            }
        }
        // A day that cannot be read, or that has nothing past its mark, is recorded with its stamp
        // and not read again until the stamp changes or exhausted_ is cleared.
        out = {};
        exhausted_[day] = stamp;
    }
    return false;
}

bool influxSender::deliver(const batch &b, std::size_t begin, std::size_t end, mark after) {
    if (begin == end) {
        storeMark(b.day, after, nullptr, {});
        return true;
    }
    std::string body;
    for (std::size_t i = begin; i < end; ++i) body += b.lines[i].text;
    std::size_t mid = begin + (end - begin) / 2;
    // Larger than the engine took after a 413: halved before it is sent, not refused again.
    if (end - begin > 1 && static_cast<std::int64_t>(body.size()) > batchLimit_)
        return deliver(b, begin, mid, mark{b.lines[mid - 1].rowid, b.lines[mid - 1].receivedUs}) &&
               deliver(b, mid, end, after);
    std::string reason;
    answer got = post(body, reason);
    if (got == answer::sent) {
        storeMark(b.day, after, nullptr, {});
        return true;
    }
    if (got == answer::failed) return false;
    if (end - begin == 1) {
        // Refused on its own: sent again it would be refused again, and hold back every row
        // after it. It stays in its day file; the outbox lists why.
        const pendingLine &line = b.lines[begin];
        ++setAside_;
        // Each distinct reason is said once, and only the first ten reasons are said at all. Every
        // refused row is still counted in setAside_ and stored.
        if (refusalsSaid_.insert(reason).second && refusalsSaid_.size() <= 10) {
            say_("InfluxDB at " + shownUrl_ + " refuses row " + std::to_string(line.rowid) +
                 " of " + b.day + " (" + isoMicros(line.receivedUs) + ") on its own: " + reason +
                 "; it is set aside (kept in the day file, listed in " + outboxPath(dir_) +
                 ") and delivery goes on");
        }
        storeMark(b.day, after, &line, reason);
        return true;
    }
    if (got == answer::tooLarge) {
        // A 413 on 900000 bytes lowers the limit to 450000. The message is said only on the first
        // lowering from the configured size.
        auto halved = std::max<std::int64_t>(static_cast<std::int64_t>(body.size()) / 2, 1);
        if (halved < batchLimit_) {
            if (batchLimit_ == options_.batchBytes)
                say_("InfluxDB at " + shownUrl_ + " finds " + std::to_string(body.size()) +
                     " bytes too large (HTTP 413): sending smaller batches");
            batchLimit_ = halved;
        }
    }
    // Halves, each sent on its own, until the rows refused are alone.
    return deliver(b, begin, mid, mark{b.lines[mid - 1].rowid, b.lines[mid - 1].receivedUs}) &&
           deliver(b, mid, end, after);
}

influxSender::answer influxSender::post(const std::string &body, std::string &reason) {
    CURL *curl = static_cast<CURL *>(curl_);
    // Resetting the handle clears the options of the last request, such as basic authentication,
    // before this one's are set. A token takes precedence over a user name.
    curl_easy_reset(curl);
    std::string reply;
    replyHeaders replyHead;
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: text/plain; charset=utf-8");
    // No "Expect: 100-continue" round trip before the body: on a satellite link it costs a
    // second for nothing.
    headers = curl_slist_append(headers, "Expect:");
    std::string authorization;
    if (!credentials_.token.empty()) {
        authorization = "Authorization: Token " + credentials_.token;
        headers = curl_slist_append(headers, authorization.c_str());
    } else if (!credentials_.user.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERNAME, credentials_.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, credentials_.password.c_str());
    }
    abortFlags flags{&abort_, &deadlineSteadyNs_};
    curl_easy_setopt(curl, CURLOPT_URL, writeUrl_.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl does not copy CURLOPT_POSTFIELDS, so the body must live until curl_easy_perform
    // returns, and it does.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &replyHead);
    // NOSIGNAL is needed for timeouts in a threaded program. Setting NOPROGRESS to 0 turns on the
    // progress callback, which is how stop() and the deadline end a transfer in progress.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenStopping);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &flags);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // The status stays 0 when no reply came.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);

    std::string kind, problem;
    answer got = answer::failed;
    std::string said = trimmed(reply);
    std::string code = "HTTP " + std::to_string(status);
    // A curl error, and any status not handled below, counts as failed. A 413 counts as too large
    // whoever sent it. 204 counts as sent and 400 or 422 as refused, but only when the reply
    // carries InfluxDB's header.
    if (rc != CURLE_OK) {
        kind = "curl " + std::to_string(rc);
        problem = curl_easy_strerror(rc);
    } else if (status == 413) {
        // Whoever says it, a proxy or the engine, a smaller request may pass.
        got = answer::tooLarge;
    } else if (!replyHead.fromEngine) {
        // A captive portal's page, a proxy's refusal: nothing reached the engine.
        kind = "not the engine " + std::to_string(status);
        problem = code + " from something that is not InfluxDB (no X-Influxdb-Version header: " +
                  "a proxy or a captive portal?); nothing was stored";
    } else if (status == 204) {
        got = answer::sent;
    } else if (status == 400 || status == 422) {
        got = answer::refused;
    } else {
        kind = code;
        problem = code + (said.empty() ? "" : " " + said);
        if (status == 401 || status == 403)
            problem += " (check the credentials: --influx-credentials or INFLUX_TOKEN)";
        if (status == 404)
            problem += " (make the database with: influx -execute 'CREATE DATABASE " +
                       options_.database + "')";
        // A 2xx status other than 204 is still counted as failed.
        if (status >= 200 && status <= 299) problem += " (only 204 says the rows were stored)";
    }
    // problem_ holds the kind of the last failure, so the same failure is said once and not at
    // every retry. reason is filled only for a refusal or a 413.
    if (got == answer::sent) {
        if (!problem_.empty()) say_("InfluxDB at " + shownUrl_ + " takes rows again");
        problem_.clear();
    } else if (got == answer::failed) {
        if (kind != problem_)
            say_("cannot send to InfluxDB at " + shownUrl_ + ": " + problem + "; will try again");
        problem_ = kind;
    } else {
        reason = code + (said.empty() ? "" : ": " + said);
    }
    return got;
}

// Counts the rows past each day's mark, including those that `every` would skip. A day that cannot
// be opened adds nothing.
std::int64_t influxSender::unsentRows() {
    std::int64_t unsent = 0;
    for (const auto &day : listDays(dir_)) {
        sqliteDb db;
        std::string why;
        if (!openDayForReading(dayFilePath(dir_, day), db, why)) continue;
        unsent +=
            db.queryInteger(
                  "SELECT count(*) FROM nav WHERE rowid > " + std::to_string(sentThrough(day)), why)
                .value_or(0);
    }
    return unsent;
}

// backoff starts at 1 second, doubles after each failed delivery up to backoffMaxSeconds, and goes
// back to 1 after a success. With a maximum of 60, the waits are 1, 2, 4, 8, 16, 32 and then 60.
void influxSender::run() {
    double backoff = 1;
    bool lastTry = false;
    auto cleared = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            if (finishing_ && !lastTry) {
                // The last rows were committed just now, maybe into any day: look at every one.
                lastTry = true;
                exhausted_.clear();
            }
        }
        // The deadline is checked before each batch. A transfer already in progress is ended by
        // post()'s progress callback instead.
        if (lastTry && steadyNs() > deadlineSteadyNs_.load()) break;
        // A commit within one tick of the file clock may leave a day looking unchanged: a look
        // a minute at every day catches it.
        if (std::chrono::steady_clock::now() - cleared > std::chrono::minutes(1)) {
            exhausted_.clear();
            cleared = std::chrono::steady_clock::now();
        }
        batch b;
        if (!nextBatch(b)) {
            // On the last try, having nothing left ends the thread with no message.
            if (lastTry) return;
            // The wait is wakeable, so a commit's wake() ends it before the second is up.
            if (!waitFor(1, true)) return;
            continue;
        }
        if (deliver(b, 0, b.lines.size(), b.last)) {
            backoff = 1;
            continue;
        }
        // On the last try a failure ends the loop without a backoff wait.
        if (lastTry) break;
        // Not wakeable: commits go on waking the sender, and a failing engine must not be tried
        // at each of them.
        if (!waitFor(backoff, false)) return;
        backoff = std::min(backoff * 2, options_.backoffMaxSeconds);
    }
    // This is reached only after a break: the deadline passed, or a delivery on the last try
    // failed.
    if (std::int64_t unsent = unsentRows(); unsent > 0) {
        say_(std::to_string(unsent) + (unsent == 1 ? " row" : " rows") +
             " not yet sent to InfluxDB at " + shownUrl_ + "; they go at the next start");
    }
}

}  // namespace navlog
