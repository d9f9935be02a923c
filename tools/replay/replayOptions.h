// navreplay's command line.
#pragma once

#include <string>

#include "common/defaultPorts.h"
#include "common/frontDoor.h"
#include "replay/simulation.h"

enum class paceMode { recorded, rate, fast };

struct replayOptions {
    std::string shipFile;  // "-": standard input
    std::string vehicleFile;
    bool simulate = false;
    sim::simulationParams sim;
    std::string host = "127.0.0.1";
    int shipPort = cli::defaultShipPort;
    int vehiclePort = cli::defaultVehiclePort;
    paceMode pace = paceMode::recorded;
    double rate = 1;  // sentences a second per stream, with paceMode::rate
    bool loop = false;
    bool restamp = false;  // move recorded times to the host clock's now
    long long count = 0;   // 0: no limit
    double duration = 0;   // seconds; 0: no limit
    bool crlf = true;
    bool echo = false;
};

// Lines a second for a file under the recorded pace until a line that carries a time comes:
// a log of sentences without times (a gyro's HDT) is not sent as fast as it can be read.
inline constexpr double untimedLinesPerSecond = 10;

cli::parseOutcome parseReplayOptions(int argc, char **argv, replayOptions &options,
                                     std::string &why);

// The name and the --help text.
extern const cli::program navreplayProgram;
