// navbridge: reads NMEA 0183 from the instruments as they are wired (serial lines, TCP
// streams, datagrams packed with several sentences, standard input), checks each sentence, and
// hands it to a navigation data server the one way it reads them: one sentence a datagram.
#include <string>

#include "bridge/bridgeLog.h"
#include "bridge/bridgeLoop.h"
#include "bridge/bridgeOptions.h"
#include "common/frontDoor.h"

int main(int argc, char **argv) {
    bridgeOptions options;
    std::string why;
    auto outcome = parseBridgeOptions(argc, argv, options, why);
    if (outcome != cli::parseOutcome::run) return cli::answer(outcome, navbridgeProgram, why);

    bridge::bridgeLoop loop(options);
    switch (loop.start()) {
        case bridge::bridgeLoop::startResult::usageError:
            return cli::exitUsage;
        case bridge::bridgeLoop::startResult::failed:
            bridge::say::flushAtEnd();
            return cli::exitFailure;
        case bridge::bridgeLoop::startResult::running:
            break;
    }
    auto result = bridge::bridgeLoop::passResult::goOn;
    while (result == bridge::bridgeLoop::passResult::goOn) result = loop.pass();
    loop.finish();
    return result == bridge::bridgeLoop::passResult::failed ? cli::exitFailure : cli::exitOk;
}
