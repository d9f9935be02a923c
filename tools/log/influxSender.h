// Delivery ashore: the committed rows go to InfluxDB's /write endpoint as line protocol, from a
// durable outbox. The outbox is the day files themselves and a mark per destination (the last
// row sent, by day and rowid), which moves only after a 2xx reply and is stored in the day
// files with the recorder's next commit. A crash before that store sends a few rows again,
// which InfluxDB takes as the same points: same measurement, tags and time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "log/logOptions.h"
#include "log/recorder.h"

namespace navlog {

struct influxCredentials {
    std::string token;
    std::string user;
    std::string password;
};

// From the file when one is given, else from INFLUX_TOKEN or INFLUX_USERNAME and
// INFLUX_PASSWORD. False with the reason when the file cannot be read or says nothing usable.
bool readCredentials(const std::string &file, influxCredentials &out, std::string &why);

// A row as one line of line protocol, time in microseconds: numbers as fields of their column's
// type, integers with "i", text quoted; NULL, inf and nan left out, which InfluxDB cannot hold.
// Empty when the row has no field at all.
std::string lineFor(sqlite3_stmt *row, int firstColumn, const std::string &measurementAndTags);

// "measurement,ship=NAME" with line protocol's escapes.
std::string seriesKey(const influxOptions &options);

class influxSender {
  public:
    using sayFn = std::function<void(const std::string &)>;
    influxSender(std::string dir, influxOptions options, outboxMarks &marks, sayFn say);
    ~influxSender();

    // Reads the credentials and starts the sending thread.
    bool start(std::string &why);
    // New rows were committed.
    void wake();
    void stop();
    const std::string &destination() const { return destination_; }

  private:
    void run();
    // Reads the next batch after the mark; false when there is nothing new.
    bool nextBatch(outboxMark &mark, std::string &body, std::int64_t &lastRowid);
    // POSTs a batch; true on a 2xx reply.
    bool post(const std::string &body);
    // False when stopping; a wake-up ends the wait early only when it is wakeable.
    bool waitFor(double seconds, bool wakeable);

    std::string dir_;
    influxOptions options_;
    outboxMarks &marks_;
    sayFn say_;
    influxCredentials credentials_;
    std::string writeUrl_;
    std::string destination_;
    std::string series_;
    std::string problem_;  // the last failure, to report each outage once
    void *curl_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wakeUp_;
    bool stopping_ = false;
    std::atomic<bool> abort_{false};  // ends a request in flight when navlog stops
    bool woken_ = false;
};

}  // namespace navlog
