// The writing side of the record: answered polls become rows, unanswered ones missed polls,
// held in memory until their second is over and then committed in one transaction to the file
// of their UTC day. A day file that cannot be used is set aside and the day goes on in a fresh
// one; a folder that cannot be written at all is fatal, after the held rows are rescued. Nothing
// here reads a clock: the caller passes every time in, so that the change of day and a full disk
// can be driven by a test.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "log/dayFiles.h"
#include "log/heldRows.h"

namespace navlog {

struct recorderOptions {
    std::string dir;
    syncMode sync = syncMode::full;
    // Rows and missed polls kept in memory while they cannot be written (a full disk); beyond
    // it the oldest go, and are counted.
    std::size_t maxPending = 200000;
};

class recorder {
  public:
    using sayFn = std::function<void(const std::string &)>;
    recorder(recorderOptions options, sayFn say);
    // Finishes the close-outs still waiting, one try each.
    ~recorder();
    recorder(const recorder &) = delete;
    recorder &operator=(const recorder &) = delete;

    // Makes the folder, takes its lock (one recorder per folder), checks that it can be written,
    // and starts closing out days before nowUs's that have no manifest line (a crash at the
    // change of day). False when the folder is unusable or taken.
    bool start(std::int64_t nowUs, std::string &why);

    void addRow(const navRow &row);
    void addMissed(std::int64_t polledUs, std::string_view reason);

    // Commits what is held when the next poll, at nextPollUs, belongs to a later second than
    // the oldest row held: so one transaction holds one second of rows.
    void commitIfDue(std::int64_t nextPollUs);
    // Commits what is held now; false when it could not (it is then kept and tried again,
    // unless the folder cannot be written at all: then fatal()).
    bool commit();

    // The folder cannot be written at all: recording cannot go on here; why, in fatalWhy().
    bool fatal() const { return !fatalWhy_.empty(); }
    const std::string &fatalWhy() const { return fatalWhy_; }
    // Writes what is held into a new folder under root, for when the record's own folder
    // refuses; `where` is that folder. Leaves the recorder writing there.
    bool rescue(const std::string &root, std::string &where, std::string &why);

    // Waits for the close-outs started so far, giving each one more try.
    void finishCloseOuts();

    std::int64_t rowsCommitted() const { return rowsCommitted_; }
    std::int64_t missedCommitted() const { return missedCommitted_; }
    std::size_t pending() const { return held_.size(); }
    std::size_t heldBytes() const { return held_.capacity(); }
    std::int64_t dropped() const { return dropped_; }
    // The stem of the file being written ("2026-03-05", "2026-03-05.2").
    const std::string &openDay() const { return stem_; }

  private:
    enum class outcome { written, fileUnusable, failed };
    bool switchTo(const std::string &day, std::string &why, std::string &unusable);
    void closeFile();
    outcome writeDay(const std::string &day, std::int64_t fromUs, std::int64_t toUs,
                     std::string &why, std::string &unusable);
    bool putAside(const std::string &path, const std::string &reason, const std::string &why);
    void noteDropped(std::size_t count);
    void reportFailure(const std::string &why);
    void queueCloseOut(const std::string &stem);
    void closeOuts();

    recorderOptions options_;
    sayFn say_;
    folderLock lock_;
    sqliteDb db_;
    sqliteStatement insertRow_;
    sqliteStatement insertMissed_;
    std::string stem_;
    dev_t openDev_ = 0;
    ino_t openIno_ = 0;
    heldRows held_;
    navRow scratch_;
    std::int64_t rowsCommitted_ = 0;
    std::int64_t missedCommitted_ = 0;
    std::int64_t dropped_ = 0;
    std::int64_t droppedThisEpisode_ = 0;
    bool failing_ = false;
    bool closingOut_ = true;
    std::int64_t lastFailedSecond_ = -1;
    std::string fatalWhy_;

    // Close-outs run on a thread of their own, so that the change of day never holds a poll.
    std::mutex closeMutex_;
    std::condition_variable closeWake_;
    std::deque<std::string> closeQueue_;
    std::set<std::string> closeComplained_;
    bool closeStopping_ = false;
    std::thread closer_;
};

}  // namespace navlog
