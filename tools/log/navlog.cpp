// navlog: keeps a durable record of a navigation data server in SQLite day files, exports
// ranges of it as tracks and tables, grades its quality, and delivers it ashore to InfluxDB.
#include <curl/curl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

// One poll: the header first when the poller wants it checked, then a record.
bool pollOnce(navproto::queryClient &client, navlog::poller &p, std::string &reply) {
    if (p.needsHeader(wallMicros())) {
        auto result = client.ask(navproto::headerQuery, reply);
        if (result == navproto::askResult::interrupted) return false;
        if (!p.takeHeader(wallMicros(), result, reply)) return true;
    }
    auto result = client.ask(navproto::statusQuery, reply);
    if (result == navproto::askResult::interrupted) return false;
    p.takeRecord(wallMicros(), result, reply);
    return true;
}

// Where rows go when the record's folder refuses them: somewhere else on disk that outlives
// the process, named in the message.
std::string rescueRoot() {
    const char *set = std::getenv("NAVLOG_RESCUE_DIR");
    return set != nullptr && *set != '\0' ? set : "/var/tmp/navlog-rescue";
}

// The record's folder cannot be written: whatever is held goes to the rescue folder, and the
// exit says failure either way, so that a service manager restarts navlog and an operator sees.
int endUnwritable(navlog::recorder &rec, const std::string &why) {
    std::size_t held = rec.pending();
    say("cannot write the record: " + why);
    if (held == 0) {
        say("stopping: nothing was held unwritten");
        return exitFailure;
    }
    std::string where, problem;
    if (rec.rescue(rescueRoot(), where, problem)) {
        say("stopping: the " + std::to_string(held) +
            " rows and missed polls held in memory were saved in " + where +
            " (read them with navlog export --dir " + where + ")");
    } else {
        say("stopping: " + std::to_string(rec.pending()) +
            " rows and missed polls held in memory are lost: " + problem);
    }
    return exitFailure;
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
    // The sender keeps its own marks, in a file of its own: the recorder stores none.
    navlog::recorder rec({o.dir, o.sync}, say);
    if (!rec.start(wallMicros(), why)) {
        say(why);
        return exitFailure;
    }
    std::unique_ptr<navlog::influxSender> sender;
    if (!o.influx.url.empty()) {
        curl_global_init(CURL_GLOBAL_DEFAULT);  // before any thread, as libcurl asks
        sender = std::make_unique<navlog::influxSender>(o.dir, o.influx, say);
        bool settingsAtFault = false;
        if (!sender->start(why, &settingsAtFault)) {
            say(why);
            return settingsAtFault ? exitUsage : exitFailure;
        }
    }
    double interval = 1 / o.rate;
    double timeout = o.timeoutSeconds.value_or(std::min(1.0, interval / 2));
    auto timeoutMs = std::chrono::milliseconds(std::max(1L, std::lround(timeout * 1000)));
    navproto::queryClient client(address, timeoutMs, 0, cli::stopFlag());
    std::string server = o.host + ":" + std::to_string(o.port);
    say("recording " + server + ", " + navproto::formatShortest(o.rate) +
        (o.rate == 1 ? " poll" : " polls") + " a second, into " + o.dir);

    navlog::poller p(rec);
    std::string reply;
    auto step =
        std::chrono::duration_cast<steadyClock::duration>(std::chrono::duration<double>(interval));
    auto next = steadyClock::now();
    while (!cli::stopRequested() && !rec.fatal()) {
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
    // The rows of the last second wait for one more answer of the header; the stop flag is up,
    // so it is asked by a client that does not watch it.
    if (p.hasUnconfirmed() && !rec.fatal()) {
        navproto::queryClient last(address, timeoutMs, 0, nullptr);
        auto result = last.ask(navproto::headerQuery, reply);
        p.finish(result, reply);
    }
    if (!rec.fatal()) rec.commit();
    // The rows just committed get one bounded try ashore.
    if (sender) sender->stop(navlog::finalTrySeconds);
    if (rec.fatal()) return endUnwritable(rec, rec.fatalWhy());
    say("stopped after " + std::to_string(p.rows()) + " rows and " + std::to_string(p.missed()) +
        " missed polls");
    if (rec.pending() > 0) {
        // A disk still full at the stop: the rows go where they can be kept, and the exit says
        // they are not in the record.
        std::string where, problem;
        std::size_t held = rec.pending();
        if (rec.rescue(rescueRoot(), where, problem)) {
            say(std::to_string(held) + " rows and missed polls could not be written to " + o.dir +
                "; saved in " + where);
        } else {
            say(std::to_string(held) +
                " rows and missed polls could not be written and are lost: " + problem);
        }
        return exitFailure;
    }
    if (rec.dropped() > 0) {
        say(std::to_string(rec.dropped()) +
            " rows and missed polls were dropped while the record could not be written");
        return exitFailure;
    }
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
