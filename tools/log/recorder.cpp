#include "log/recorder.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace navlog {

void outboxMarks::set(const std::string &destination, const outboxMark &mark) {
    std::lock_guard lock(mutex_);
    marks_[destination] = mark;
}

std::map<std::string, outboxMark> outboxMarks::all() const {
    std::lock_guard lock(mutex_);
    return marks_;
}

bool outboxMarks::get(const std::string &destination, outboxMark &out) const {
    std::lock_guard lock(mutex_);
    auto it = marks_.find(destination);
    if (it == marks_.end()) return false;
    out = it->second;
    return true;
}

recorder::recorder(recorderOptions options, outboxMarks *marks, sayFn say)
    : options_(std::move(options)), marks_(marks), say_(std::move(say)) {}

recorder::~recorder() {
    insertRow_.finalize();
    insertMissed_.finalize();
    storeMark_.finalize();
}

bool recorder::start(std::int64_t nowUs, std::string &why) {
    struct stat st {};
    if (stat(options_.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = options_.dir + ": no such folder";
        return false;
    }
    std::vector<std::string> days = listDays(options_.dir);
    if (days.empty()) return true;
    std::string today = dayOf(nowUs);
    for (const auto &day : days) {
        if (day >= today || manifestHas(options_.dir, day)) continue;
        std::string problem;
        if (!closeOutDay(options_.dir, day, problem)) say_("closing " + day + ": " + problem);
    }
    // The newest file holds the newest marks: every commit writes the changed ones there.
    if (marks_ != nullptr) {
        sqliteDb db;
        std::string problem;
        if (openDayForReading(dayFilePath(options_.dir, days.back()), db, problem)) {
            sqliteStatement stmt;
            if (stmt.prepare(db, "SELECT destination, day, sent_rowid FROM outbox", problem)) {
                while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
                    std::string destination =
                        reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0));
                    outboxMark mark{
                        reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 1)),
                        sqlite3_column_int64(stmt.get(), 2)};
                    marks_->set(destination, mark);
                }
            }
        } else if (!problem.empty()) {
            say_("cannot read the outbox marks: " + problem);
        }
    }
    return true;
}

void recorder::addRow(navRow row) {
    rows_.push_back(std::move(row));
    trimPending();
}

void recorder::addMissed(std::int64_t polledUs, std::string reason) {
    missed_.push_back({polledUs, std::move(reason)});
    trimPending();
}

// Only while the disk refuses: memory is the last place a row can wait.
void recorder::trimPending() {
    if (rows_.size() + missed_.size() <= options_.maxPending) return;
    if (!rows_.empty()) {
        rows_.erase(rows_.begin());
    } else {
        missed_.erase(missed_.begin());
    }
    if (dropped_++ == 0) {
        say_("memory for unwritten rows is full: the oldest are being dropped");
    }
}

std::int64_t recorder::oldestHeld() const {
    std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
    for (const auto &row : rows_) oldest = std::min(oldest, row.receivedUs);
    for (const auto &miss : missed_) oldest = std::min(oldest, miss.polledUs);
    return oldest;
}

void recorder::commitIfDue(std::int64_t nextPollUs) {
    if (pending() == 0) return;
    std::int64_t second = nextPollUs / microsPerSecond;
    // While the disk refuses, one try a second is enough.
    if (failing_ && second == lastFailedSecond_) return;
    if (second != oldestHeld() / microsPerSecond && !commit()) lastFailedSecond_ = second;
}

void recorder::reportFailure(const std::string &why) {
    if (failing_) return;
    failing_ = true;
    say_("cannot write the record: " + why +
         "; keeping the rows in memory and trying again every second");
}

bool recorder::switchTo(const std::string &day, std::string &why) {
    if (day == day_ && db_.isOpen()) return true;
    insertRow_.finalize();
    insertMissed_.finalize();
    storeMark_.finalize();
    db_.close();
    std::string left = std::exchange(day_, std::string{});
    // Forward to a new day: the old one is finished. Back (the clock was stepped): the later file
    // is left open-ended and closed out when its day is over for good.
    if (!left.empty() && left < day) {
        std::string problem;
        if (!closeOutDay(options_.dir, left, problem)) say_("closing " + left + ": " + problem);
    }
    storedMarks_.clear();
    std::string path = dayFilePath(options_.dir, day);
    if (!openDayForWriting(path, options_.sync, db_, why)) return false;
    if (!insertRow_.prepare(db_, insertRowSql(), why) ||
        !insertMissed_.prepare(db_, "INSERT INTO missed(polled_us, reason) VALUES (?, ?)", why) ||
        !storeMark_.prepare(db_,
                            "INSERT INTO outbox(destination, day, sent_rowid) VALUES (?, ?, ?) "
                            "ON CONFLICT(destination) DO UPDATE SET day = excluded.day, "
                            "sent_rowid = excluded.sent_rowid",
                            why)) {
        why = path + ": " + why;
        insertRow_.finalize();
        insertMissed_.finalize();
        storeMark_.finalize();
        db_.close();
        return false;
    }
    day_ = day;
    return true;
}

namespace {

bool stepDone(sqlite3_stmt *stmt) {
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc == SQLITE_DONE;
}

}  // namespace

bool recorder::writeDay(const std::string &day, std::size_t rowsEnd, std::size_t missedEnd,
                        std::string &why) {
    if (!switchTo(day, why)) return false;
    if (!db_.exec("BEGIN IMMEDIATE", why)) return false;
    bool ok = true;
    for (std::size_t i = 0; ok && i < rowsEnd; ++i) {
        bindRow(insertRow_.get(), rows_[i]);
        ok = stepDone(insertRow_.get());
    }
    for (std::size_t i = 0; ok && i < missedEnd; ++i) {
        sqlite3_bind_int64(insertMissed_.get(), 1, missed_[i].polledUs);
        sqlite3_bind_text(insertMissed_.get(), 2, missed_[i].reason.data(),
                          static_cast<int>(missed_[i].reason.size()), SQLITE_STATIC);
        ok = stepDone(insertMissed_.get());
    }
    std::map<std::string, outboxMark> marks;
    if (marks_ != nullptr) marks = marks_->all();
    for (const auto &[destination, mark] : marks) {
        if (!ok) break;
        auto stored = storedMarks_.find(destination);
        if (stored != storedMarks_.end() && stored->second == mark) continue;
        sqlite3_stmt *s = storeMark_.get();
        sqlite3_bind_text(s, 1, destination.data(), static_cast<int>(destination.size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(s, 2, mark.day.data(), static_cast<int>(mark.day.size()), SQLITE_STATIC);
        sqlite3_bind_int64(s, 3, mark.rowid);
        ok = stepDone(s);
    }
    if (ok) ok = db_.exec("COMMIT", why);
    if (!ok) {
        if (why.empty()) why = db_.lastError();
        why = db_.path() + ": " + why;
        std::string ignored;
        // A failed statement or commit may already have rolled back; a second rollback is harmless.
        db_.exec("ROLLBACK", ignored);
        return false;
    }
    for (const auto &[destination, mark] : marks) storedMarks_[destination] = mark;
    return true;
}

bool recorder::commit() {
    while (pending() > 0) {
        std::string day = dayOf(oldestHeld());
        // This day's rows first, in the order they came; a clock stepped back can interleave days.
        auto rowsEnd = std::stable_partition(rows_.begin(), rows_.end(), [&](const navRow &r) {
            return dayOf(r.receivedUs) == day;
        });
        auto missedEnd =
            std::stable_partition(missed_.begin(), missed_.end(),
                                  [&](const missedPoll &m) { return dayOf(m.polledUs) == day; });
        std::size_t rowCount = static_cast<std::size_t>(rowsEnd - rows_.begin());
        std::size_t missedCount = static_cast<std::size_t>(missedEnd - missed_.begin());
        std::string why;
        if (!writeDay(day, rowCount, missedCount, why)) {
            reportFailure(why);
            return false;
        }
        rows_.erase(rows_.begin(), rowsEnd);
        missed_.erase(missed_.begin(), missedEnd);
        rowsCommitted_ += static_cast<std::int64_t>(rowCount);
        missedCommitted_ += static_cast<std::int64_t>(missedCount);
        if (failing_) {
            failing_ = false;
            say_(dropped_ == 0 ? "writing the record again: nothing held in memory was lost"
                               : "writing the record again; " + std::to_string(dropped_) +
                                     " rows were dropped while it could not be written");
        }
    }
    return true;
}

}  // namespace navlog
