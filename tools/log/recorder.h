// The writing side of the record: answered polls become rows, unanswered ones missed polls,
// held in memory until their second is over and then committed in one transaction to the file
// of their UTC day. Nothing here reads a clock: the caller passes every time in, so that the
// change of day and a full disk can be driven by a test.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "log/dayFiles.h"

namespace navlog {

// Where one destination ashore has got to: the last row sent, by day file and rowid.
struct outboxMark {
    std::string day;
    std::int64_t rowid = 0;
    bool operator==(const outboxMark &) const = default;
};

// The marks, shared between the sender, which advances them after a 2xx reply, and the
// recorder, which stores them with its next commit. A mark lost in a crash only makes the
// sender send some rows again, which the receiving end takes as the same points.
class outboxMarks {
  public:
    void set(const std::string &destination, const outboxMark &mark);
    std::map<std::string, outboxMark> all() const;
    bool get(const std::string &destination, outboxMark &out) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, outboxMark> marks_;
};

struct recorderOptions {
    std::string dir;
    syncMode sync = syncMode::full;
    // Rows kept in memory while they cannot be written (a full disk); the oldest go beyond.
    std::size_t maxPending = 200000;
};

class recorder {
  public:
    using sayFn = std::function<void(const std::string &)>;
    recorder(recorderOptions options, outboxMarks *marks, sayFn say);
    ~recorder();

    // Closes out days before nowUs's that have no manifest line (a crash at the change of day)
    // and loads the outbox marks from the newest file. False only when the folder is unusable.
    bool start(std::int64_t nowUs, std::string &why);

    void addRow(navRow row);
    void addMissed(std::int64_t polledUs, std::string reason);

    // Commits what is held when the next poll, at nextPollUs, belongs to a later second than
    // the oldest row held: so one transaction holds one second of rows.
    void commitIfDue(std::int64_t nextPollUs);
    // Commits what is held now; false when it could not (it is then kept and tried again).
    bool commit();

    std::int64_t rowsCommitted() const { return rowsCommitted_; }
    std::int64_t missedCommitted() const { return missedCommitted_; }
    std::size_t pending() const { return rows_.size() + missed_.size(); }
    std::int64_t dropped() const { return dropped_; }
    const std::string &openDay() const { return day_; }

  private:
    struct missedPoll {
        std::int64_t polledUs;
        std::string reason;
    };
    std::int64_t oldestHeld() const;
    bool switchTo(const std::string &day, std::string &why);
    bool writeDay(const std::string &day, std::size_t rowsEnd, std::size_t missedEnd,
                  std::string &why);
    void trimPending();
    void reportFailure(const std::string &why);

    recorderOptions options_;
    outboxMarks *marks_;
    sayFn say_;
    sqliteDb db_;
    sqliteStatement insertRow_;
    sqliteStatement insertMissed_;
    sqliteStatement storeMark_;
    std::string day_;
    std::vector<navRow> rows_;
    std::vector<missedPoll> missed_;
    std::map<std::string, outboxMark> storedMarks_;
    std::int64_t rowsCommitted_ = 0;
    std::int64_t missedCommitted_ = 0;
    std::int64_t dropped_ = 0;
    bool failing_ = false;
    std::int64_t lastFailedSecond_ = -1;
};

}  // namespace navlog
