// navquery: asks the navigation data server for its channel names and current values and prints
// them, once or at an interval, as an aligned table, CSV or JSON lines.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/frontDoor.h"
#include "common/stopSignal.h"
#include "common/udpAddress.h"
#include "protocol/navProtocol.h"
#include "protocol/queryClient.h"
#include "query/queryOptions.h"

namespace {

using namespace cli;  // the exit statuses

using steadyClock = std::chrono::steady_clock;

// What one run keeps between polls: the client once the host is found, the output once the
// server's header has come.
struct session {
    const queryOptions &options;
    std::string server;  // "host:port", for messages
    std::optional<navproto::queryClient> client;
    std::optional<navproto::recordFormatter> formatter;
    std::string reply;
    std::string out;
};

int reportAskFailure(navproto::askResult result, const session &s, const char *what) {
    if (result == navproto::askResult::failed) {
        std::fprintf(stderr, "navquery: cannot ask %s: %s\n", s.server.c_str(),
                     s.client->problem().c_str());
        return exitFailure;
    }
    if (result == navproto::askResult::refused || result == navproto::askResult::unreachable) {
        std::fprintf(stderr, "navquery: no %s from %s: %s\n", what, s.server.c_str(),
                     s.client->problem().c_str());
        return exitNoReply;
    }
    long long tries = s.options.retries + 1;
    std::fprintf(stderr, "navquery: no %s from %s within %g s (%lld %s)%s%s\n", what,
                 s.server.c_str(), s.options.timeoutSeconds, tries, tries == 1 ? "try" : "tries",
                 s.client->problem().empty() ? "" : ": ", s.client->problem().c_str());
    return exitNoReply;
}

int reportMalformed(const session &s, const std::string &why) {
    std::fprintf(stderr, "navquery: malformed reply from %s: %s\n", s.server.c_str(), why.c_str());
    return exitMalformed;
}

// A name the name service cannot look up for now is a server not reachable yet, as at boot;
// one that does not exist is a mistake on the command line.
int findServer(session &s) {
    const queryOptions &o = s.options;
    sockaddr_in address;
    std::string why;
    switch (cli::resolveHost(o.host, o.port, address, why)) {
        case cli::resolved::ok:
            break;
        case cli::resolved::unknown:
            return cli::usageError(navqueryProgram, why);
        case cli::resolved::temporary:
            std::fprintf(stderr, "navquery: %s\n", why.c_str());
            return exitNoReply;
    }
    auto timeout = std::chrono::milliseconds(std::max(1L, std::lround(o.timeoutSeconds * 1000)));
    s.client.emplace(address, timeout, static_cast<int>(o.retries), cli::stopFlag());
    return exitOk;
}

// The server's own header decides the positions; parseHeader has held its names to the known
// ones, so a miss here would be a header that changed between the check and this.
int chooseChannels(const session &s, const navproto::channelHeader &header,
                   navproto::outputOptions &out) {
    if (s.options.channels.empty()) return exitOk;
    std::vector<std::string_view> names(header.names.begin(), header.names.end());
    std::string why;
    if (!navproto::selectChannels(s.options.channels, names, out.channels, why)) {
        std::fprintf(stderr, "navquery: the header from %s lacks a channel asked for: %s\n",
                     s.server.c_str(), why.c_str());
        return exitMalformed;
    }
    return exitOk;
}

// Written whole per record, so a recording is complete up to the last record when it is
// stopped; but a stop ends even a write whose reader has stopped reading, and is no failure.
bool writeOut(const std::string &text) {
    if (cli::writeAll(STDOUT_FILENO, text) || cli::stopRequested()) return true;
    std::fprintf(stderr, "navquery: cannot write output: %s\n", std::strerror(errno));
    return false;
}

navproto::outputFormat defaultFormat() {
    return isatty(STDOUT_FILENO) ? navproto::outputFormat::table : navproto::outputFormat::csv;
}

// Asks for the header and starts the output (the CSV header row) from it.
int startOutput(session &s) {
    auto result = s.client->ask(navproto::headerQuery, s.reply);
    if (result == navproto::askResult::interrupted) return exitOk;
    if (result != navproto::askResult::answered) return reportAskFailure(result, s, "header");
    navproto::channelHeader header;
    std::string why;
    if (!navproto::parseHeader(s.reply, header, why)) return reportMalformed(s, why);
    navproto::outputOptions out;
    out.format = s.options.format.value_or(defaultFormat());
    out.ages = s.options.ages;
    if (int status = chooseChannels(s, header, out); status != exitOk) return status;

    s.formatter.emplace(header, out);
    s.out.clear();
    s.formatter->appendPreamble(s.out);
    return writeOut(s.out) ? exitOk : exitFailure;
}

// Data dated ahead of the host clock is judged too: one sentence with a wild date would otherwise
// read as fresh for as long as nothing newer came. Every age is measured from the host clock in
// the record, so a record whose host clock is no time (nan, NO_ITEM) is one no age can be
// judged from: the server sends a time there, always.
int judgeAges(const session &s, const navproto::statusRecord &record) {
    const queryOptions &o = s.options;
    const navproto::fieldValue &hostClock = record.fields[navproto::hostUtc];
    if (hostClock.kind != navproto::valueKind::number || !(hostClock.number > 0)) {
        return reportMalformed(s, std::string(navproto::knownChannels()[navproto::hostUtc]) +
                                      " is '" + std::string(hostClock.text) +
                                      "', not a time: no data age can be judged");
    }
    navproto::dataAges ages = navproto::computeAges(record);
    double maxAge = *o.maxAge;
    bool stale = false;
    auto check = [&](const char *what, const std::optional<double> &age) {
        if (!age) {
            std::fprintf(stderr, "navquery: stale data: no %s received\n", what);
            stale = true;
        } else if (*age > maxAge) {
            std::fprintf(stderr, "navquery: stale data: the %s is %s s old, more than %s s\n", what,
                         navproto::formatShortest(*age).c_str(),
                         navproto::formatShortest(maxAge).c_str());
            stale = true;
        } else if (*age < -o.clockTolerance) {
            std::fprintf(stderr,
                         "navquery: stale data: the %s is dated %s s ahead of the host clock, "
                         "more than %s s: the clocks disagree\n",
                         what, navproto::formatShortest(-*age).c_str(),
                         navproto::formatShortest(o.clockTolerance).c_str());
            stale = true;
        }
    };
    if (o.ageSource != judgedSource::vehicle) check("ship's date-and-time sentence", ages.ship);
    if (o.ageSource != judgedSource::ship) check("vehicle's fix", ages.vehicle);
    return stale ? exitStale : exitOk;
}

int pollRecord(session &s) {
    auto result = s.client->ask(navproto::statusQuery, s.reply);
    if (result == navproto::askResult::interrupted) return exitOk;
    if (result != navproto::askResult::answered) return reportAskFailure(result, s, "record");
    navproto::statusRecord record;
    std::string why;
    if (!navproto::parseRecord(s.reply, record, why)) return reportMalformed(s, why);
    s.out.clear();
    s.formatter->appendRecord(record, s.out);
    if (!writeOut(s.out)) return exitFailure;
    return s.options.maxAge ? judgeAges(s, record) : exitOk;
}

// One poll. Until the host has been found and the header has come, a poll is first a try at
// those: a watch started before the server (or its name service) keeps trying, as it does
// through a restart.
int pollOnce(session &s) {
    if (!s.client) {
        if (int status = findServer(s); status != exitOk) return status;
    }
    if (!s.formatter) {
        if (int status = startOutput(s); status != exitOk || !s.formatter) return status;
    }
    return pollRecord(s);
}

// Polls once, or at the interval in watch mode. Records keep their cadence: a poll that ran
// late is followed at once by the next, not by a burst of missed ones. Only what no waiting
// mends ends a watch: output that cannot be written, a host that does not exist.
int pollRecords(session &s) {
    int firstFailure = exitOk;
    auto interval = std::chrono::duration_cast<steadyClock::duration>(
        std::chrono::duration<double>(s.options.intervalSeconds));
    auto next = steadyClock::now();
    for (long long done = 0;;) {
        int status = pollOnce(s);
        if (firstFailure == exitOk) firstFailure = status;
        if (status == exitFailure || status == exitUsage || cli::stopRequested()) break;
        ++done;
        if (!s.options.watch || (s.options.count > 0 && done >= s.options.count)) break;
        next += interval;
        if (next < steadyClock::now()) next = steadyClock::now();
        if (!cli::sleepUntil(next)) break;
    }
    return firstFailure;
}

}  // namespace

int main(int argc, char **argv) {
    queryOptions options;
    std::string why;
    auto outcome = parseQueryOptions(argc, argv, options, why);
    if (outcome != cli::parseOutcome::run) return cli::answer(outcome, navqueryProgram, why);
    if (options.listChannels) {
        std::signal(SIGPIPE, SIG_IGN);  // a reader gone is a write error to say, status 1
        for (auto name : navproto::knownChannels()) {
            std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
        }
        if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return exitOk;
        std::fprintf(stderr, "navquery: cannot write output: %s\n", std::strerror(errno));
        return exitFailure;
    }
    cli::holdStopSignals();
    session s{options, options.host + ":" + std::to_string(options.port), {}, {}, {}, {}};
    return pollRecords(s);
}
