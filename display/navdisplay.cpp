// navdisplay: polls the navigation data server and serves a live display of the ship and the
// vehicle to a web browser, from the page compiled into it and the JSON it builds from each poll.
// One thread does everything: a single wait on the query socket, the page's listening socket
// and its connections, bounded by the next poll and the connections' deadlines.
#include <malloc.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "common/frontDoor.h"
#include "common/stopSignal.h"
#include "common/udpAddress.h"
#include "displayOptions.h"
#include "displayState.h"
#include "httpRoutes.h"
#include "httpServer.h"
#include "poller.h"
#include "recordedHistory.h"

namespace {

using clock = std::chrono::steady_clock;

std::size_t historyCapacity(const displayOptions &options) {
    return static_cast<std::size_t>(std::ceil(options.historySeconds / options.intervalSeconds));
}

std::chrono::milliseconds toMilliseconds(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

// The history the display would hold had it been running, from navlog's record, read while the
// page is served. A record that cannot be read leaves the history to the polls and is said, but
// is no reason not to show the ship.
class preload {
  public:
    preload(const displayOptions &options, display::displayState &state)
        : options_(options), state_(state) {
        if (options.recordDir.empty()) return;
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string program = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : "";
        display::recordedHistory::source from{display::navlogBeside(program), options.recordDir,
                                              options.historySeconds, options.intervalSeconds,
                                              historyCapacity(options)};
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::string why;
        if (!record_.start(from, static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9, why)) {
            say(why);
            return;
        }
        state_.holdPolledSamples();
    }

    pollfd watched() const { return {record_.fd(), POLLIN, 0}; }

    void step(short revents) {
        if (record_.fd() < 0 || revents == 0 || !record_.readSome()) return;
        std::size_t added = 0;
        std::string why;
        if (record_.finish([this](const display::sampleValues &v) { state_.addSample(v); }, added,
                           why)) {
            std::fprintf(stderr, "navdisplay: %zu samples of the last %g s from %s\n", added,
                         options_.historySeconds, options_.recordDir.c_str());
        } else {
            say(why);
        }
        state_.releasePolledSamples();
    }

  private:
    void say(const std::string &why) {
        std::fprintf(stderr, "navdisplay: no history from %s: %s\n", options_.recordDir.c_str(),
                     why.c_str());
    }

    const displayOptions &options_;
    display::displayState &state_;
    display::recordedHistory record_;
};

// Runs until a stop signal: false when the wait itself failed, after saying why. The stop
// signals are held back except during the wait (cli::holdStopSignals), so one that comes
// between two waits ends the next at once instead of being lost.
bool serveUntilStopped(display::poller &polls, preload &record, display::httpServer &http) {
    std::vector<pollfd> watched;
    polls.step(0, clock::now());
    for (;;) {
        watched.clear();
        watched.push_back(polls.watched());
        watched.push_back(record.watched());
        http.watch(watched);
        if (cli::pollUntil(watched.data(), watched.size(),
                           std::min(polls.wakeAt(), http.nextDeadline())) < 0) {
            if (errno == EINTR) return true;
            std::fprintf(stderr, "navdisplay: waiting for the server and the page failed: %s\n",
                         std::strerror(errno));
            return false;
        }
        auto now = clock::now();
        polls.step(watched[0].revents, now);
        record.step(watched[1].revents);
        http.serve(std::span<const pollfd>(watched).subspan(2), now);
    }
}

}  // namespace

int main(int argc, char **argv) {
    displayOptions options;
    std::string why;
    auto outcome = parseDisplayOptions(argc, argv, options, why);
    if (outcome != cli::parseOutcome::run) return cli::answer(outcome, navdisplayProgram, why);
    display::pollSettings settings{{},
                                   toMilliseconds(options.intervalSeconds),
                                   toMilliseconds(options.timeoutSeconds),
                                   static_cast<int>(options.retries)};
    auto found = cli::resolveHost(options.host, options.port, settings.server, why);
    if (found != cli::resolved::ok) return cli::unresolved(navdisplayProgram, found, why);
    std::string server = options.host + ":" + std::to_string(options.port);

    // Replies of hundreds of KB come and go; their memory goes back to the system when they do,
    // rather than the threshold for that growing with the largest one freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    display::displayState state(historyCapacity(options));
    display::httpServer http;
    display::addRoutes(http, state, options, server);
    int port = http.bind(options.listen, options.httpPort);
    if (port < 0 && errno == EADDRNOTAVAIL) {
        return cli::usageError(navdisplayProgram,
                               "--listen " + options.listen + " is not an address of this host");
    }
    if (port < 0) {
        std::fprintf(stderr, "navdisplay: cannot serve the page on %s port %d: %s\n",
                     options.listen.c_str(), options.httpPort, std::strerror(errno));
        return cli::exitFailure;
    }
    cli::holdStopSignals();
    // navlog is started with the stop signals held, so that one that comes while it starts is
    // not lost; a stop ends it with the display.
    preload record(options, state);
    display::poller polls(settings, state);
    std::printf("navdisplay: showing %s on %s\n", server.c_str(),
                pageAddress(options.listen, port).c_str());
    std::fflush(stdout);
    return serveUntilStopped(polls, record, http) ? cli::exitOk : cli::exitFailure;
}
