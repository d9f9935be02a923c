// navdisplay: polls the navigation data server and serves a live display of the ship and the
// vehicle to a web browser, from the page compiled into it and the JSON it builds from each poll.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "common/stopSignal.h"
#include "common/udpAddress.h"
#include "displayOptions.h"
#include "displayState.h"
#include "httpRoutes.h"
#include "httpServer.h"
#include "poller.h"

namespace {

enum exitStatus : int { exitOk = 0, exitFailure = 1, exitUsage = 2 };

// The web thread leaves Ctrl-C and SIGTERM to the poller's thread, whose waits they then cut
// short; a thread inherits the mask in force when it is started.
std::thread startServing(display::httpServer &http) {
    sigset_t stops, previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    std::thread web([&http] { http.run(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return web;
}

std::size_t historyCapacity(const displayOptions &options) {
    return static_cast<std::size_t>(std::ceil(options.historySeconds / options.intervalSeconds));
}

std::chrono::milliseconds toMilliseconds(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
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
    cli::installStopHandlers();
    std::thread web = startServing(http);
    std::printf("navdisplay: showing %s on %s\n", server.c_str(),
                pageUrl(options.listen, port).c_str());
    std::fflush(stdout);

    display::pollServer(settings, state, cli::stopFlag());

    http.stop();
    web.join();
    return exitOk;
}
