// Delivery ashore: the committed rows go to InfluxDB's /write endpoint as line protocol, from a
// durable outbox. The outbox is the day files themselves and, in a file of the sender's own
// (outbox.sqlite in the record folder, which nothing else writes), a mark per destination and
// day: the last row of that day sent. A mark moves only after the engine's own success (204 with
// InfluxDB's version header). A crash before the mark is stored sends a few rows again, which
// InfluxDB takes as the same points: same measurement, tags and time.
//
// A row the engine refuses on its own (400 or 422: a field-type conflict, a point outside the
// retention policy) is set aside: it stays in its day file, the refusal is listed in the outbox
// file's `refused` table, and delivery goes on past it. Every other failure keeps the rows to be
// sent and backs off.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/dayFiles.h"
#include "log/logOptions.h"

namespace navlog {

inline constexpr std::string_view outboxFileName = "outbox.sqlite";
// How long a stopping navlog tries to send the rows of its last seconds.
inline constexpr double finalTrySeconds = 5;

struct influxCredentials {
    std::string token;
    std::string user;
    std::string password;
};

// From the file when one is given, else from INFLUX_TOKEN or INFLUX_USERNAME and
// INFLUX_PASSWORD. False with the reason when the file cannot be read or says nothing usable.
// A file other users may read or change is still used, with `warning` saying so.
bool readCredentials(const std::string &file, influxCredentials &out, std::string &why,
                     std::string *warning = nullptr);

// Whether a --influx address can be sent to: http or https, a host, no query or fragment. The
// reason never repeats the address, which may hold a password.
bool checkInfluxUrl(const std::string &url, std::string &why);
// The address as messages and the outbox name it: a password in it replaced by "***".
std::string displayUrl(const std::string &url);

// A row as one line of line protocol, time in microseconds: numbers as fields of their column's
// type, integers with "i", text quoted; NULL, inf and nan left out, which InfluxDB cannot hold.
// Empty when the row has no field at all.
std::string lineFor(sqlite3_stmt *row, int firstColumn, const std::string &measurementAndTags);

// "measurement,ship=NAME" with line protocol's escapes.
std::string seriesKey(const influxOptions &options);

// A row the engine refused on its own, as the outbox file lists it.
struct refusedRow {
    std::string destination;
    std::string day;
    std::int64_t rowid = 0;
    std::int64_t receivedUs = 0;
    std::string reason;
};
// The refused rows of a record folder whose receive time is in the range, oldest first; none
// when nothing was ever sent from it. False with the reason when the outbox cannot be read.
bool readRefused(const std::string &dir, const timeRange &range, std::vector<refusedRow> &out,
                 std::string &why);

class influxSender {
  public:
    using sayFn = std::function<void(const std::string &)>;
    influxSender(std::string dir, influxOptions options, sayFn say);
    ~influxSender();

    // Reads the credentials and the marks, and starts the sending thread. On failure,
    // `settingsAtFault` tells an operator's setting (the address, the credentials file) from a
    // folder or library that failed.
    bool start(std::string &why, bool *settingsAtFault = nullptr);
    // New rows were committed.
    void wake();
    // Ends sending. With a positive finalTry, the rows not yet sent get one last pass first,
    // for at most that many seconds; what is still unsent then is said, and goes at the next
    // start.
    void stop(double finalTry = 0);
    const std::string &destination() const { return destination_; }
    // The last row of a day sent or set aside; 0 when none.
    std::int64_t sentThrough(const std::string &day) const;
    std::int64_t setAside() const { return setAside_; }

  private:
    // The last row of a day sent or set aside, with its receive time (0 when not known), which
    // tells whether the day file is still the one the mark was made in.
    struct mark {
        std::int64_t rowid = 0;
        std::int64_t receivedUs = 0;
    };
    struct pendingLine {
        std::int64_t rowid;
        std::int64_t receivedUs;
        std::string text;
    };
    struct batch {
        std::string day;
        mark last;  // the last row read, sent or not (--influx-every)
        std::vector<pendingLine> lines;
    };
    enum class answer { sent, refused, tooLarge, failed };

    void run();
    bool openOutbox(std::string &why);
    void loadMarks();
    // Reads the next rows not yet sent, from the oldest day that has any; false when none.
    bool nextBatch(batch &out);
    // Sends lines [begin, end) of a batch, splitting it where the engine refuses or finds it too
    // large, and moves the mark to `after` when all went; false on a failure to retry.
    bool deliver(const batch &b, std::size_t begin, std::size_t end, mark after);
    answer post(const std::string &body, std::string &reason);
    bool storeMark(const std::string &day, mark at, const pendingLine *refused,
                   const std::string &reason);
    std::int64_t unsentRows();
    // False when stopping; a wake-up ends the wait early only when it is wakeable.
    bool waitFor(double seconds, bool wakeable);

    std::string dir_;
    influxOptions options_;
    sayFn say_;
    influxCredentials credentials_;
    std::string writeUrl_;
    std::string shownUrl_;  // without its password
    std::string destination_;
    std::string series_;
    std::string problem_;  // the kind of the last failure, to say each outage once
    std::set<std::string> refusalsSaid_;
    std::int64_t batchLimit_ = 0;
    std::atomic<std::int64_t> setAside_{0};
    sqliteDb outbox_;
    mutable std::mutex marksMutex_;
    std::map<std::string, mark> sent_;  // by day
    // Days found with nothing new, by the state of their files then: not read again until it
    // changes.
    std::map<std::string, std::string> exhausted_;
    void *curl_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wakeUp_;
    bool stopping_ = false;
    bool finishing_ = false;
    std::atomic<bool> abort_{false};                 // ends a request in flight at a stop
    std::atomic<std::int64_t> deadlineSteadyNs_{0};  // and at the end of the last try
    bool woken_ = false;
};

}  // namespace navlog
