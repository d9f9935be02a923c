// navdisplay: polls the navigation data server and serves a live display of the ship and the
// vehicle to a web browser, from the page compiled into it and the JSON it builds from each poll.
// One thread does everything: a single wait on the query socket, the page's listening socket
// and its connections, bounded by the next poll and the connections' deadlines.
#include <malloc.h>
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

#include "common/stopSignal.h"
#include "common/udpAddress.h"
#include "displayOptions.h"
#include "displayState.h"
#include "httpRoutes.h"
#include "httpServer.h"
#include "poller.h"

namespace {

enum exitStatus : int { exitOk = 0, exitFailure = 1, exitUsage = 2 };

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

}  // namespace

int main(int argc, char **argv) {
    displayOptions options;
    std::string why;
    switch (parseDisplayOptions(argc, argv, options, why)) {
        case displayParse::help:
            std::fputs(displayUsage, stdout);
            return exitOk;
        case displayParse::version:
            std::puts("navdisplay " TAVRIN_VERSION);
            return exitOk;
        case displayParse::usageError:
            std::fprintf(stderr, "navdisplay: %s\nTry 'navdisplay --help'.\n", why.c_str());
            return exitUsage;
        case displayParse::run:
            break;
    }
    display::pollSettings settings{{},
                                   toMilliseconds(options.intervalSeconds),
                                   toMilliseconds(options.timeoutSeconds),
                                   static_cast<int>(options.retries)};
    if (!cli::resolveIPv4(options.host, options.port, settings.server, why)) {
        std::fprintf(stderr, "navdisplay: %s\n", why.c_str());
        return exitUsage;
    }
    std::string server = options.host + ":" + std::to_string(options.port);

    // Replies of hundreds of KB come and go; their memory goes back to the system when they do,
    // rather than the threshold for that growing with the largest one freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    display::displayState state(historyCapacity(options));
    display::httpServer http;
    display::addRoutes(http, state, options, server);
    int port = http.bind(options.listen, options.httpPort);
    if (port < 0 && errno == EADDRNOTAVAIL) {
        std::fprintf(stderr,
                     "navdisplay: --listen %s is not an address of this host\nTry 'navdisplay "
                     "--help'.\n",
                     options.listen.c_str());
        return exitUsage;
    }
    if (port < 0) {
        std::fprintf(stderr, "navdisplay: cannot serve the page on %s port %d: %s\n",
                     options.listen.c_str(), options.httpPort, std::strerror(errno));
        return exitFailure;
    }
    cli::holdStopSignals();
    display::poller polls(settings, state);
    std::printf("navdisplay: showing %s on %s\n", server.c_str(),
                pageAddress(options.listen, port).c_str());
    std::fflush(stdout);
    return serveUntilStopped(polls, http) ? exitOk : exitFailure;
}
