#include "log/influxSender.h"

#include <curl/curl.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>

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

std::string escapeString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\n'))
        text.pop_back();
    return text;
}

std::size_t collectBody(char *data, std::size_t size, std::size_t count, void *user) {
    auto *body = static_cast<std::string *>(user);
    // Only the start of an error reply is worth a message.
    if (body->size() < 512)
        body->append(data, std::min<std::size_t>(size * count, 512 - body->size()));
    return size * count;
}

int abortWhenStopping(void *flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool> *>(flag)->load() ? 1 : 0;
}

std::string storedColumns() {
    return columnList().substr(2);
}

}  // namespace

bool readCredentials(const std::string &file, influxCredentials &out, std::string &why) {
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
        if (line.starts_with("token=")) out.token = line.substr(6);
        if (line.starts_with("user=")) out.user = line.substr(5);
        if (line.starts_with("password=")) out.password = line.substr(9);
    }
    if (out.token.empty() && out.user.empty()) {
        why = file + ": no token= or user= line";
        return false;
    }
    return true;
}

std::string seriesKey(const influxOptions &o) {
    std::string key = escapeKey(o.measurement);
    if (!o.shipName.empty()) key += ",ship=" + escapeKey(o.shipName);
    return key;
}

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
                if (type == SQLITE_INTEGER)
                    add(name, std::to_string(sqlite3_column_int64(row, column)) + "i");
                break;
            case navproto::fieldType::real:
                if (double v = sqlite3_column_double(row, column); std::isfinite(v))
                    add(name, real(v));
                break;
            case navproto::fieldType::text:
                add(name,
                    escapeString(reinterpret_cast<const char *>(sqlite3_column_text(row, column))));
                break;
        }
    }
    int ages = firstColumn + static_cast<int>(navproto::channelCount);
    for (int a = 0; a < 2; ++a) {
        if (sqlite3_column_type(row, ages + a) == SQLITE_NULL) continue;
        double v = sqlite3_column_double(row, ages + a);
        if (std::isfinite(v))
            add(a == 0 ? navproto::shipAgeName : navproto::vehicleAgeName, real(v));
    }
    if (fields.empty()) return {};
    return series + " " + fields + " " +
           std::to_string(sqlite3_column_int64(row, firstColumn - 1)) + "\n";
}

influxSender::influxSender(std::string dir, influxOptions options, outboxMarks &marks, sayFn say)
    : dir_(std::move(dir)), options_(std::move(options)), marks_(marks), say_(std::move(say)) {
    std::string base = options_.url;
    while (base.ends_with('/')) base.pop_back();
    char *db = curl_easy_escape(nullptr, options_.database.c_str(), 0);
    writeUrl_ = base + "/write?db=" + db + "&precision=u";
    curl_free(db);
    series_ = seriesKey(options_);
    // A different measurement or ship tag makes different points: a destination of its own.
    destination_ = writeUrl_ + " " + series_;
}

influxSender::~influxSender() {
    stop();
}

bool influxSender::start(std::string &why) {
    if (!readCredentials(options_.credentialsFile, credentials_, why)) return false;
    curl_ = curl_easy_init();
    if (curl_ == nullptr) {
        why = "cannot start the HTTP client";
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void influxSender::wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    wakeUp_.notify_one();
}

void influxSender::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        abort_ = true;
        wakeUp_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL *>(curl_));
    curl_ = nullptr;
}

bool influxSender::waitFor(double seconds, bool wakeable) {
    std::unique_lock lock(mutex_);
    wakeUp_.wait_for(lock, std::chrono::duration<double>(seconds),
                     [&] { return stopping_ || (wakeable && woken_); });
    woken_ = false;
    return !stopping_;
}

bool influxSender::nextBatch(outboxMark &mark, std::string &body, std::int64_t &lastRowid) {
    body.clear();
    lastRowid = mark.rowid;
    std::vector<std::string> days = listDays(dir_);
    if (days.empty()) return false;
    // A destination new to this folder starts with its oldest day.
    if (mark.day.empty() || mark.day < days.front()) mark = {days.front(), 0};
    sqliteDb db;
    std::string why;
    if (openDayForReading(dayFilePath(dir_, mark.day), db, why)) {
        sqliteStatement stmt;
        std::string sql = "SELECT rowid, received_us, " + storedColumns() +
                          " FROM nav WHERE rowid > ?1 ORDER BY rowid LIMIT 20000";
        if (stmt.prepare(db, sql, why)) {
            sqlite3_bind_int64(stmt.get(), 1, mark.rowid);
            while (body.size() < static_cast<std::size_t>(options_.batchBytes) &&
                   sqlite3_step(stmt.get()) == SQLITE_ROW) {
                std::int64_t rowid = sqlite3_column_int64(stmt.get(), 0);
                lastRowid = rowid;
                if ((rowid - 1) % options_.every != 0) continue;
                body += lineFor(stmt.get(), 2, series_);
            }
        }
    }
    if (lastRowid != mark.rowid) return true;
    // Nothing more in this day: on to the next one, once there is one.
    for (const auto &day : days) {
        if (day > mark.day) {
            mark = {day, 0};
            marks_.set(destination_, mark);
            return nextBatch(mark, body, lastRowid);
        }
    }
    return false;
}

bool influxSender::post(const std::string &body) {
    CURL *curl = static_cast<CURL *>(curl_);
    curl_easy_reset(curl);
    std::string reply;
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
    curl_easy_setopt(curl, CURLOPT_URL, writeUrl_.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenStopping);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abort_);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    std::string problem;
    if (rc != CURLE_OK) {
        problem = curl_easy_strerror(rc);
    } else if (status < 200 || status > 299) {
        problem = "HTTP " + std::to_string(status) + " " + trimmed(reply);
        if (status == 404)
            problem += " (make the database with: influx -execute 'CREATE DATABASE " +
                       options_.database + "')";
    }
    if (problem.empty()) {
        if (!problem_.empty()) say_("InfluxDB at " + options_.url + " takes rows again");
        problem_.clear();
        return true;
    }
    if (problem != problem_)
        say_("cannot send to InfluxDB at " + options_.url + ": " + problem + "; will try again");
    problem_ = problem;
    return false;
}

void influxSender::run() {
    double backoff = 1;
    std::string body;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        outboxMark mark;
        marks_.get(destination_, mark);
        std::int64_t lastRowid = 0;
        if (!nextBatch(mark, body, lastRowid)) {
            if (!waitFor(1, true)) return;
            continue;
        }
        if (body.empty() || post(body)) {
            marks_.set(destination_, {mark.day, lastRowid});
            backoff = 1;
            continue;
        }
        if (!waitFor(backoff, false)) return;
        backoff = std::min(backoff * 2, options_.backoffMaxSeconds);
    }
}

}  // namespace navlog
