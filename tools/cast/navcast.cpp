// navcast: polls the navigation data server and publishes the ship and the vehicle as NMEA 0183
// to chart programs, video overlays and data hubs, over TCP, UDP and serial lines. One thread
// does everything: a single wait on the query socket and the outputs' sockets, bounded by the
// next poll and the next static report.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "cast/castOptions.h"
#include "cast/castOutputs.h"
#include "cast/castPoller.h"
#include "cast/caster.h"
#include "common/frontDoor.h"
#include "common/stopSignal.h"
#include "common/udpAddress.h"

namespace {

using clock = std::chrono::steady_clock;
using navcast::navcastProgram;

// Chart programs forget an AIS target's name after a few minutes without its static report.
constexpr std::chrono::seconds staticInterval{30};

// Every notice goes to standard error under the program's name, so standard output stays free for
// the overlay line.
void say(const std::string &text) {
    std::fprintf(stderr, "navcast: %s\n", text.c_str());
}

// Rounds to whole milliseconds and never gives less than one, so no interval can become zero: a
// rate of 10 gives 1/10 s = 100 ms, and 0.0004 s rounds to 0 and becomes 1 ms.
std::chrono::milliseconds toMilliseconds(double seconds) {
    return std::chrono::milliseconds(std::max(1LL, std::llround(seconds * 1000)));
}

// References to objects that main owns and that outlive the loop. overlayToStdout is set when an
// overlay template was given and no output carries the overlay stream.
struct program {
    navcast::castPoller &polls;
    navcast::caster &cast;
    navcast::castOutputs &outputs;
    bool overlayToStdout;
    std::string server;
};

// Speaks only when the poller reports a change of state, so a server that stays down is announced
// once and not once a poll. An empty problem means records come in again.
void reportPollState(navcast::castPoller &polls, const std::string &server) {
    if (!polls.stateChanged()) return;
    if (polls.problem().empty()) {
        say("records from " + server + " again");
    } else {
        say("no record from " + server + ": " + polls.problem() + "; nothing is published");
    }
}

// Runs until a stop signal: false when the wait itself failed or standard output could not be
// written, after saying why.
bool castUntilStopped(program &p) {
    // Index 0 is the query socket and the outputs' sockets follow it. serve gets the slice from 1
    // on and step reads watched[0].revents, so this order must hold.
    std::vector<pollfd> watched;
    navcast::publication published;
    navproto::statusRecord record;
    // Each client that joins is first given the latest fresh sentences for the streams it takes.
    auto greet = [&](unsigned streams, std::string &out) { p.cast.appendCurrent(streams, out); };
    auto nextStatic = clock::now() + staticInterval;
    for (;;) {
        watched.clear();
        watched.push_back(p.polls.watched());
        p.outputs.watch(watched);
        // The wait ends at the sooner of the next poll and the next static report, so neither
        // comes late by a whole wait.
        if (cli::pollUntil(watched.data(), watched.size(), std::min(p.polls.wakeAt(), nextStatic)) <
            0) {
            // An interrupted wait is taken as a stop signal, and the run ends with success.
            if (errno == EINTR) return true;
            say(std::string("waiting for the server and the clients failed: ") +
                std::strerror(errno));
            return false;
        }
        // One reading of the clock serves both the poll step and the static schedule of this pass.
        auto now = clock::now();
        p.outputs.serve(std::span<const pollfd>(watched).subspan(1), greet);
        // Cleared on each pass, so a stream carries only what this pass produced.
        published.clear();
        if (p.polls.step(watched[0].revents, now, record)) p.cast.take(record, published);
        reportPollState(p.polls, p.server);
        // The next report is set from the time of this wake, not from the time that was due. A
        // wake at 30.004 s sets the next one for 60.004 s, so lateness is never caught up by a
        // burst of reports.
        if (now >= nextStatic) {
            nextStatic = now + staticInterval;
            p.cast.appendStatic(published.ais);
        }
        // Nothing new means nothing is written, neither to the outputs nor to standard output.
        if (published.empty()) continue;
        p.outputs.publish(published);
        // A failed write or flush of the overlay on standard output ends the program with failure.
        if (p.overlayToStdout && !published.overlay.empty()) {
            if (std::fwrite(published.overlay.data(), 1, published.overlay.size(), stdout) !=
                    published.overlay.size() ||
                std::fflush(stdout) != 0) {
                say(std::string("cannot write the overlay to standard output: ") +
                    std::strerror(errno));
                return false;
            }
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    navcast::castOptions options;
    std::string why;
    auto outcome = navcast::parseCastOptions(argc, argv, options, why);
    // Any outcome other than run, such as help or a bad option, is answered here and the program
    // exits.
    if (outcome != cli::parseOutcome::run) return cli::answer(outcome, navcastProgram, why);

    navcast::overlayLine overlay;
    // The template and the route are checked before any socket opens, so a bad one is reported as
    // a usage error.
    if (!options.overlay.empty() && !overlay.parse(options.overlay, why)) {
        return cli::usageError(navcastProgram, why);
    }
    navcast::routeLine route;
    if (!options.route.empty() && !route.load(options.route, why)) {
        return cli::usageError(navcastProgram, "--route " + why);
    }
    sockaddr_in server{};
    auto found = cli::resolveHost(options.host, options.port, server, why);
    if (found != cli::resolved::ok) return cli::unresolved(navcastProgram, found, why);

    cli::holdStopSignals();
    navcast::castOutputs outputs(
        {static_cast<std::size_t>(options.clientQueue),
         static_cast<std::size_t>(options.maxClients), options.broadcast, options.baud},
        say);
    // usage tells a bad output choice, reported as a usage error, apart from a failure to open,
    // which is a plain failure.
    bool usage = false;
    if (!outputs.open(options.outputs, why, usage)) {
        if (usage) return cli::usageError(navcastProgram, why);
        say(why);
        return cli::exitFailure;
    }
    navcast::castSettings settings;
    settings.talker = options.talker;
    settings.vehicleName = options.vehicleName;
    settings.vehicleMmsi = options.vehicleMmsi;
    settings.maxAge = options.maxAge;
    settings.clockTolerance = options.clockTolerance;
    // The caster gets pointers to these locals only when their options were given. The locals live
    // until main returns.
    settings.route = options.route.empty() ? nullptr : &route;
    settings.overlay = options.overlay.empty() ? nullptr : &overlay;
    navcast::caster cast(settings, say);
    // The poll interval is the reciprocal of the rate, in polls per second.
    navcast::castPoller polls(server, toMilliseconds(1 / options.rate),
                              toMilliseconds(options.timeoutSeconds));

    std::string where;
    for (const auto &o : options.outputs) {
        where += where.empty() ? "" : ", ";
        switch (o.type) {
            case navcast::outputChoice::kind::listen:
                where += "TCP " + o.host + ":" + std::to_string(o.port);
                break;
            case navcast::outputChoice::kind::udp:
                where += "UDP " + o.host + ":" + std::to_string(o.port);
                break;
            case navcast::outputChoice::kind::serial:
                where += o.host;
                break;
        }
    }
    std::string serverName = options.host + ":" + std::to_string(options.port);
    say("publishing " + serverName + " on " + where +
        (settings.route != nullptr
             ? ", along a route of " + std::to_string(route.size()) + " points, " +
                   navproto::formatShortest(std::round(route.length())) + " m"
             : ""));
    program p{polls, cast, outputs,
              settings.overlay != nullptr && !outputs.carries(navcast::overlayStream), serverName};
    return castUntilStopped(p) ? cli::exitOk : cli::exitFailure;
}
