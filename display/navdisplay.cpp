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

// Runs until a stop signal: false when the wait itself failed, after saying why. The stop
// signals are held back except during the wait (cli::holdStopSignals), so one that comes
// between two waits ends the next at once instead of being lost.
bool serveUntilStopped(display::poller &polls, display::httpServer &http) {
    std::vector<pollfd> watched;
    polls.step(0, clock::now());
    for (;;) {
        watched.clear();
        watched.push_back(polls.watched());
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
        http.serve(std::span<const pollfd>(watched).subspan(1), now);
    }
}

// The history the display would hold had it been running, from navlog's record. A record that
// cannot be read leaves the history empty and is said, but is no reason not to show the ship.
void preload(const displayOptions &options, display::displayState &state) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string program = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : "";
    display::recordedHistory from{display::navlogBeside(program), options.recordDir,
                                  options.historySeconds, options.intervalSeconds};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::size_t added = 0;
    std::string why;
    if (display::loadRecordedHistory(from, static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9,
                                     state, added, why)) {
        std::fprintf(stderr, "navdisplay: %zu samples of the last %g s from %s\n", added,
                     options.historySeconds, options.recordDir.c_str());
    } else {
        std::fprintf(stderr, "navdisplay: no history from %s: %s\n", options.recordDir.c_str(),
                     why.c_str());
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
    if (!options.recordDir.empty()) preload(options, state);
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
    display::poller polls(settings, state);
    std::printf("navdisplay: showing %s on %s\n", server.c_str(),
                pageAddress(options.listen, port).c_str());
    std::fflush(stdout);
    return serveUntilStopped(polls, http) ? cli::exitOk : cli::exitFailure;
}
