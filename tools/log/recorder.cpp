#include "log/recorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

namespace navlog {

recorder::recorder(recorderOptions options, sayFn say)
    : options_(std::move(options)), say_(std::move(say)), held_(options_.maxPending) {}

recorder::~recorder() {
    closeFile();
    finishCloseOuts();
}

bool recorder::start(std::int64_t nowUs, std::string &why) {
    if (!makeFolder(options_.dir, why) || !folderWritable(options_.dir, why) ||
        !lock_.acquire(options_.dir, why)) {
        return false;
    }
    std::vector<std::string> stems = listDays(options_.dir);
    if (stems.empty()) return true;
    std::string today = dayOf(nowUs);
    // A restart during the day leaves today's file to be closed out when the day changes; the
    // days before that lost their close-out to a crash or a stop get it now.
    for (const auto &stem : stems) {
        if (stemDay(stem) >= today || manifestHas(options_.dir, stem)) continue;
        queueCloseOut(stem);
    }
    return true;
}

void recorder::addRow(const navRow &row) {
    noteDropped(held_.pushRow(row));
}

void recorder::addMissed(std::int64_t polledUs, std::string_view reason) {
    noteDropped(held_.pushMissed(polledUs, reason));
}

// Only while the disk refuses: memory is the last place a row can wait.
void recorder::noteDropped(std::size_t count) {
    if (count == 0) return;
    dropped_ += static_cast<std::int64_t>(count);
    if (droppedThisEpisode_ == 0) {
        say_("memory for unwritten rows is full (" + std::to_string(options_.maxPending) +
             " held): the oldest are being dropped");
    }
    droppedThisEpisode_ += static_cast<std::int64_t>(count);
}

void recorder::commitIfDue(std::int64_t nextPollUs) {
    if (held_.empty() || fatal()) return;
    std::int64_t second = nextPollUs / microsPerSecond;
    // While the disk refuses, one try a second is enough.
    if (failing_ && second == lastFailedSecond_) return;
    if (second != held_.at(0).us / microsPerSecond && !commit()) lastFailedSecond_ = second;
}

void recorder::reportFailure(const std::string &why) {
    if (failing_) return;
    failing_ = true;
    say_("cannot write the record: " + why +
         "; keeping the rows in memory and trying again every second");
}

void recorder::closeFile() {
    insertRow_.finalize();
    insertMissed_.finalize();
    db_.close();
}

bool recorder::switchTo(const std::string &day, std::string &why, std::string &unusable) {
    std::string path = dayFilePath(options_.dir, stem_);
    if (db_.isOpen() && stemDay(stem_) == day) {
        // Still the file that was opened? One moved, removed or replaced under the writer
        // would swallow the rows.
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && st.st_dev == openDev_ && st.st_ino == openIno_)
            return true;
        say_(path +
             " was moved or replaced while being written; writing the day on in a "
             "new file");
    }
    closeFile();
    std::string left = std::exchange(stem_, std::string{});
    // Forward to a new day: the old one is finished. Back (the clock was stepped): the later file
    // is left open-ended and closed out when its day is over for good.
    if (!left.empty() && stemDay(left) < day) queueCloseOut(left);
    std::string stem = writingStem(options_.dir, day);
    path = dayFilePath(options_.dir, stem);
    if (!openDayForWriting(path, options_.sync, db_, why, &unusable)) return false;
    if (!insertRow_.prepare(db_, insertRowSql(), why) ||
        !insertMissed_.prepare(db_, "INSERT INTO missed(polled_us, reason) VALUES (?, ?)", why)) {
        why = path + ": " + why;
        unusable = unusableReason(sqlite3_extended_errcode(db_.handle()));
        closeFile();
        return false;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        openDev_ = st.st_dev;
        openIno_ = st.st_ino;
    }
    stem_ = stem;
    return true;
}

namespace {

int stepDone(sqlite3_stmt *stmt) {
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc;
}

}  // namespace

recorder::outcome recorder::writeDay(const std::string &day, std::int64_t fromUs, std::int64_t toUs,
                                     std::string &why, std::string &unusable) {
    if (!switchTo(day, why, unusable)) {
        return unusable.empty() ? outcome::failed : outcome::fileUnusable;
    }
    if (!db_.exec("BEGIN IMMEDIATE", why)) {
        why = db_.path() + ": " + why;
        unusable = unusableReason(db_.errorCode());
        return unusable.empty() ? outcome::failed : outcome::fileUnusable;
    }
    int rc = SQLITE_DONE;
    std::size_t offset = held_.begin();
    for (std::size_t i = 0; rc == SQLITE_DONE && i < held_.size();
         ++i, offset = held_.next(offset)) {
        heldRows::entry e = held_.at(offset);
        if (e.us < fromUs || e.us >= toUs) continue;
        if (e.missed) {
            sqlite3_bind_int64(insertMissed_.get(), 1, e.us);
            sqlite3_bind_text(insertMissed_.get(), 2, e.body.data(),
                              static_cast<int>(e.body.size()), SQLITE_STATIC);
            rc = stepDone(insertMissed_.get());
        } else {
            heldRows::unpackRow(e, scratch_);
            bindRow(insertRow_.get(), scratch_);
            rc = stepDone(insertRow_.get());
        }
    }
    int code = rc == SQLITE_DONE ? 0 : sqlite3_extended_errcode(db_.handle());
    bool ok = rc == SQLITE_DONE && db_.exec("COMMIT", why);
    if (!ok) {
        if (code == 0) code = db_.errorCode();
        if (why.empty()) why = db_.lastError();
        why = db_.path() + ": " + why;
        std::string ignored;
        // A failed statement or commit may already have rolled back; a second rollback is harmless.
        db_.exec("ROLLBACK", ignored);
        if (code == SQLITE_READONLY_DBMOVED) {
            // Moved or removed under the writer: the next try opens the day's file afresh.
            closeFile();
            return outcome::failed;
        }
        unusable = unusableReason(code);
        return unusable.empty() ? outcome::failed : outcome::fileUnusable;
    }
    return outcome::written;
}

bool recorder::putAside(const std::string &path, const std::string &reason,
                        const std::string &why) {
    closeFile();
    stem_.clear();
    std::string moved, problem;
    if (!setAside(path, reason, moved, problem)) {
        fatalWhy_ = why + "; and it cannot be set aside: " + problem;
        return false;
    }
    std::string name = moved.substr(moved.rfind('/') + 1);
    say_(why + ": set aside as " + name + ", never written again; the day goes on in a new file");
    return true;
}

bool recorder::commit() {
    int setAsideNow = 0;
    while (!held_.empty() && !fatal()) {
        // This day's rows first, in the order they came; a clock stepped back can interleave
        // days, and each day's rows then go to their own file in one transaction.
        std::int64_t oldest = held_.at(0).us;
        for (std::size_t offset = held_.begin(), i = 0; i < held_.size();
             ++i, offset = held_.next(offset)) {
            oldest = std::min(oldest, held_.at(offset).us);
        }
        // UTC days are whole multiples of 86,400 s of the epoch.
        std::int64_t fromUs =
            (oldest >= 0 ? oldest : oldest - microsPerDay + 1) / microsPerDay * microsPerDay;
        std::int64_t toUs = fromUs + microsPerDay;
        std::string day = dayOf(fromUs);
        std::size_t count = 0, missed = 0;
        for (std::size_t offset = held_.begin(), i = 0; i < held_.size();
             ++i, offset = held_.next(offset)) {
            heldRows::entry e = held_.at(offset);
            if (e.us < fromUs || e.us >= toUs) continue;
            ++count;
            if (e.missed) ++missed;
        }
        std::string why, unusable;
        outcome result = writeDay(day, fromUs, toUs, why, unusable);
        if (result == outcome::fileUnusable) {
            // The file is at fault, not the folder: it goes aside and the day goes on in the
            // next part. A folder that refuses the rename refuses everything.
            std::string path = db_.isOpen()
                                   ? db_.path()
                                   : dayFilePath(options_.dir, writingStem(options_.dir, day));
            // New files that are unusable as soon as made are the folder's fault: held, not a
            // heap of files set aside.
            if (++setAsideNow > 2) {
                reportFailure(why);
                return false;
            }
            if (!putAside(path, unusable, why)) return false;
            continue;
        }
        if (result == outcome::failed) {
            std::string problem;
            if (!folderWritable(options_.dir, problem)) {
                closeFile();
                stem_.clear();
                fatalWhy_ = problem;
                return false;
            }
            reportFailure(why);
            return false;
        }
        if (count == held_.size()) {
            held_.popOldest(count);
        } else {
            held_.removeBetween(fromUs, toUs);
        }
        rowsCommitted_ += static_cast<std::int64_t>(count - missed);
        missedCommitted_ += static_cast<std::int64_t>(missed);
        if (failing_ || droppedThisEpisode_ > 0) {
            say_(droppedThisEpisode_ == 0
                     ? "writing the record again: nothing held in memory was lost"
                     : "writing the record again; " + std::to_string(droppedThisEpisode_) +
                           " rows and missed polls, the oldest held, were dropped while it could "
                           "not be written");
            failing_ = false;
            droppedThisEpisode_ = 0;
        }
    }
    return held_.empty();
}

bool recorder::rescue(const std::string &root, std::string &where, std::string &why) {
    closeFile();
    stem_.clear();
    lock_.release();
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    where = root + "/" + stamp + "-" + std::to_string(::getpid());
    if (!makeFolder(where, why) || !folderWritable(where, why)) return false;
    options_.dir = where;
    closingOut_ = false;  // a rescue folder is a heap of rows, not a record to close out
    fatalWhy_.clear();
    // No "writing again" message: the caller says where they went.
    failing_ = false;
    droppedThisEpisode_ = 0;
    bool ok = commit();
    if (!ok && why.empty()) why = fatal() ? fatalWhy_ : "the rows could not be written there";
    closeFile();
    return ok;
}

void recorder::queueCloseOut(const std::string &stem) {
    if (!closingOut_) return;
    std::lock_guard lock(closeMutex_);
    if (std::find(closeQueue_.begin(), closeQueue_.end(), stem) != closeQueue_.end()) return;
    closeQueue_.push_back(stem);
    if (!closer_.joinable()) {
        closeStopping_ = false;
        closer_ = std::thread([this] { closeOuts(); });
    }
    closeWake_.notify_one();
}

// The close-out thread: a file that is busy (a reader inside it) is tried again later, and a
// line that could not be written at all is left for the next start, never dropped.
void recorder::closeOuts() {
    std::unique_lock lock(closeMutex_);
    while (!closeStopping_) {
        if (closeQueue_.empty()) {
            closeWake_.wait(lock);
            continue;
        }
        std::string stem = closeQueue_.front();
        lock.unlock();
        std::string why;
        closeOut result = closeOutDay(options_.dir, stem, why);
        lock.lock();
        closeQueue_.pop_front();
        if (result == closeOut::tryLater) {
            if (closeComplained_.insert(stem).second)
                say_("closing " + stem + ": " + why + "; will try again");
            closeQueue_.push_back(stem);
            closeWake_.wait_for(lock, std::chrono::seconds(10), [&] { return closeStopping_; });
        } else if (result == closeOut::never || !why.empty()) {
            say_("closing " + stem + ": " + why);
        }
    }
}

void recorder::finishCloseOuts() {
    {
        std::lock_guard lock(closeMutex_);
        closeStopping_ = true;
        closeWake_.notify_one();
    }
    if (closer_.joinable()) closer_.join();
    std::deque<std::string> left;
    {
        std::lock_guard lock(closeMutex_);
        left.swap(closeQueue_);
    }
    for (const auto &stem : left) {
        std::string why;
        closeOut result = closeOutDay(options_.dir, stem, why);
        if (result != closeOut::done) {
            say_("closing " + stem + ": " + why +
                 (result == closeOut::tryLater ? "; left for the next start" : ""));
        }
    }
}

}  // namespace navlog
