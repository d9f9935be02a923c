// navlog: keeps a durable record of a navigation data server in SQLite day files, exports
// ranges of it as tracks and tables, grades its quality, and delivers it ashore to InfluxDB.
#include <curl/curl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "common/stopSignal.h"
#include "common/udpAddress.h"
#include "log/exportTracks.h"
#include "log/influxSender.h"
#include "log/logOptions.h"
#include "log/poller.h"
#include "log/qualityReport.h"
#include "log/recorder.h"
#include "protocol/queryClient.h"

namespace {

using cli::exitFailure;
using cli::exitOk;
using cli::exitUsage;
using steadyClock = std::chrono::steady_clock;

std::int64_t wallMicros() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * navlog::microsPerSecond + ts.tv_nsec / 1000;
}

void say(const std::string &text) {
    std::fprintf(stderr, "navlog: %s\n", text.c_str());
}

void reportPollState(navlog::poller &p, const std::string &server) {
    if (!p.stateChanged()) return;
    if (p.problem().empty()) {
        say("records from " + server + " again");
    } else {
        say("no record from " + server + ": " + p.problem() + "; each poll is kept as missed");
    }
}

// One poll: the header first after a start or a missed poll, then a record.
bool pollOnce(navproto::queryClient &client, navlog::poller &p, std::string &reply) {
    if (p.needsHeader()) {
        auto result = client.ask(navproto::headerQuery, reply);
        if (result == navproto::askResult::interrupted) return false;
        if (!p.takeHeader(wallMicros(), result, reply)) return true;
    }
    auto result = client.ask(navproto::statusQuery, reply);
    if (result == navproto::askResult::interrupted) return false;
    p.takeRecord(wallMicros(), result, reply);
    return true;
}

// An export or a report of a range with nothing recorded in it succeeded at nothing: said, and
// an exit status of its own, so that a script never takes an empty file for a day's record.
constexpr int exitNothingRecorded = 3;

int rangeStatus(navlog::rangeOutcome outcome, const std::string &why) {
    switch (outcome) {
        case navlog::rangeOutcome::done:
            return exitOk;
        case navlog::rangeOutcome::empty:
            say(why);
            return exitNothingRecorded;
        case navlog::rangeOutcome::failed:
            break;
    }
    say(why);
    return exitFailure;
}

int record(const recordOptions &o) {
    sockaddr_in address;
    std::string why;
    auto found = cli::resolveHost(o.host, o.port, address, why);
    if (found != cli::resolved::ok) return cli::unresolved(navlogProgram, found, why);
    cli::holdStopSignals();
    navlog::outboxMarks marks;
    navlog::recorder rec({o.dir, o.sync}, &marks, say);
    if (!rec.start(wallMicros(), why)) {
        say(why);
        return exitFailure;
    }
    std::unique_ptr<navlog::influxSender> sender;
    if (!o.influx.url.empty()) {
        curl_global_init(CURL_GLOBAL_DEFAULT);  // before any thread, as libcurl asks
        sender = std::make_unique<navlog::influxSender>(o.dir, o.influx, marks, say);
        if (!sender->start(why)) {
            say(why);
            return exitUsage;
        }
    }
    double interval = 1 / o.rate;
    double timeout = o.timeoutSeconds.value_or(std::min(1.0, interval / 2));
    navproto::queryClient client(
        address, std::chrono::milliseconds(std::max(1L, std::lround(timeout * 1000))), 0,
        cli::stopFlag());
    std::string server = o.host + ":" + std::to_string(o.port);
    say("recording " + server + ", " + navproto::formatShortest(o.rate) +
        (o.rate == 1 ? " poll" : " polls") + " a second, into " + o.dir);

    navlog::poller p(rec);
    std::string reply;
    auto step =
        std::chrono::duration_cast<steadyClock::duration>(std::chrono::duration<double>(interval));
    auto next = steadyClock::now();
    while (!cli::stopRequested()) {
        if (!pollOnce(client, p, reply)) break;
        reportPollState(p, server);
        next += step;
        auto now = steadyClock::now();
        if (next < now) next = now;  // a late poll is followed at once, not by a burst
        auto ahead = std::chrono::duration_cast<std::chrono::microseconds>(next - now).count();
        rec.commitIfDue(wallMicros() + ahead);
        if (sender) sender->wake();
        if (!cli::sleepUntil(next)) break;
    }
    // The sender first, so that the commit stores how far it got.
    if (sender) sender->stop();
    rec.commit();
    say("stopped after " + std::to_string(p.rows()) + " rows and " + std::to_string(p.missed()) +
        " missed polls");
    return exitOk;
}

}  // namespace

int main(int argc, char **argv) {
    logOptions options;
    std::string why;
    auto outcome = parseLogOptions(argc, argv, options, why);
    if (outcome != cli::parseOutcome::run) return cli::answer(outcome, navlogProgram, why);
    switch (options.command) {
        case logCommand::record:
            return record(options.record);
        case logCommand::exportRange:
            return rangeStatus(navlog::exportRecord(options.exporting, why), why);
        case logCommand::report:
            return rangeStatus(navlog::reportRecord(options.report, why), why);
    }
    return exitFailure;
}
