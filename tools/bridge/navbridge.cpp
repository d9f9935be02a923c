// navbridge: reads NMEA 0183 from the instruments as they are wired (serial lines, TCP
// streams, datagrams packed with several sentences, standard input), checks each sentence, and
// hands it to a navigation data server the one way it reads them: one sentence a datagram.
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridgeOptions.h"
#include "bridge/bridgeSources.h"
#include "common/stopSignal.h"
#include "common/udpAddress.h"

namespace {

enum exitStatus : int { exitOk = 0, exitFailure = 1, exitUsage = 2 };

using bridge::steadyClock;

steadyClock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<steadyClock::duration>(
        std::chrono::duration<double>(seconds));
}

// Large enough for any datagram; one for all sources, as only one is read at a time.
std::array<char, 65536> readBuffer;

void printStatus(const std::vector<std::unique_ptr<bridge::source>> &sources,
                 const bridge::datagramSender &out, steadyClock::time_point now) {
    for (const auto &s : sources) s->printStatus(stderr, now);
    out.printStatus(stderr);
}

bool allEnded(const std::vector<std::unique_ptr<bridge::source>> &sources) {
    return std::all_of(sources.begin(), sources.end(), [](const auto &s) { return s->ended(); });
}

// How long the wait may last: until the next retry or status line is due, whichever is first.
timespec waitFor(steadyClock::time_point until, steadyClock::time_point now) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::max(until - now, steadyClock::duration::zero()));
    return {static_cast<time_t>(left.count() / 1000000000),
            static_cast<long>(left.count() % 1000000000)};
}

}  // namespace

int main(int argc, char **argv) {
    bridgeOptions o;
    std::string why;
    switch (parseBridgeOptions(argc, argv, o, why)) {
        case bridgeParse::help:
            std::fputs(bridgeUsage, stdout);
            return exitOk;
        case bridgeParse::version:
            std::printf("navbridge %s\n", TAVRIN_VERSION);
            return exitOk;
        case bridgeParse::usageError:
            std::fprintf(stderr, "navbridge: %s\nTry 'navbridge --help' for more information.\n",
                         why.c_str());
            return exitUsage;
        case bridgeParse::run:
            break;
    }

    sockaddr_in to{};
    if (!cli::resolveIPv4(o.host, o.destinationPort(), to, why)) {
        std::fprintf(stderr, "navbridge: %s\n", why.c_str());
        return exitUsage;
    }
    bridge::datagramSender out(
        to, o.to + " port " + o.host + ":" + std::to_string(o.destinationPort()));
    if (!out.ready()) {
        std::perror("navbridge: socket");
        return exitFailure;
    }

    // The stop signals are held back except during the wait, so one that comes between two
    // waits is seen by the next instead of lost.
    cli::installStopHandlers();
    sigset_t stopSignals, duringWait;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, &duringWait);
    sigdelset(&duringWait, SIGINT);
    sigdelset(&duringWait, SIGTERM);

    bridge::sourceSettings settings{&o.check, &out, toDuration(o.retrySeconds), o.retrySeconds,
                                    o.verbose};
    std::vector<std::unique_ptr<bridge::source>> sources;
    auto now = steadyClock::now();
    for (const sourceWanted &wanted : o.sources) {
        sources.push_back(std::make_unique<bridge::source>(wanted, settings));
        bool usage = false;
        if (!sources.back()->start(now, why, usage)) {
            std::fprintf(stderr, "navbridge: %s\n", why.c_str());
            return usage ? exitUsage : exitFailure;
        }
    }

    const auto statsEvery = toDuration(o.statsSeconds);
    auto statsDue = o.statsSeconds > 0 ? now + statsEvery : steadyClock::time_point::max();
    std::vector<pollfd> watched(sources.size());
    while (!cli::stopRequested() && !allEnded(sources)) {
        now = steadyClock::now();
        for (auto &s : sources) s->retryIfDue(now);
        if (now >= statsDue) {
            printStatus(sources, out, now);
            statsDue = now + statsEvery;
        }

        auto wakeAt = statsDue;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            watched[i] = {sources[i]->fd(), sources[i]->events(), 0};
            wakeAt = std::min(wakeAt, sources[i]->nextRetry());
        }
        timespec wait = waitFor(wakeAt, now);
        bool forever = wakeAt == steadyClock::time_point::max();
        if (ppoll(watched.data(), watched.size(), forever ? nullptr : &wait, &duringWait) < 0) {
            if (errno == EINTR) continue;
            std::perror("navbridge: poll");
            return exitFailure;
        }
        now = steadyClock::now();
        for (std::size_t i = 0; i < sources.size(); ++i) {
            sources[i]->handle(watched[i].revents, readBuffer, now);
        }
    }
    printStatus(sources, out, steadyClock::now());
    return exitOk;
}
