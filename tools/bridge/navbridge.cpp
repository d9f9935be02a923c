// navbridge: reads NMEA 0183 from the instruments as they are wired (serial lines, TCP
// streams, datagrams packed with several sentences, standard input), checks each sentence, and
// hands it to a navigation data server the one way it reads them: one sentence a datagram.
#include <cstdio>
#include <string>

#include "bridge/bridgeLoop.h"
#include "bridge/bridgeOptions.h"

namespace {

enum exitStatus : int { exitOk = 0, exitFailure = 1, exitUsage = 2 };

}  // namespace

int main(int argc, char **argv) {
    bridgeOptions options;
    std::string why;
    switch (parseBridgeOptions(argc, argv, options, why)) {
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

    bridge::bridgeLoop loop(options);
    switch (loop.start()) {
        case bridge::bridgeLoop::startResult::usageError:
            return exitUsage;
        case bridge::bridgeLoop::startResult::failed:
            return exitFailure;
        case bridge::bridgeLoop::startResult::running:
            break;
    }
    auto result = bridge::bridgeLoop::passResult::goOn;
    while (result == bridge::bridgeLoop::passResult::goOn) result = loop.pass();
    loop.printStatus();
    return result == bridge::bridgeLoop::passResult::failed ? exitFailure : exitOk;
}
