// navquery's command line.
#pragma once

#include <optional>
#include <string>

#include "common/defaultPorts.h"
#include "common/frontDoor.h"
#include "protocol/navProtocol.h"

enum class judgedSource { both, ship, vehicle };

struct queryOptions {
    std::string host = "127.0.0.1";
    int port = cli::defaultQueryPort;
    double timeoutSeconds = 1;
    long long retries = 2;
    std::optional<navproto::outputFormat> format;  // unset: table on a terminal, else CSV
    std::string channels;                          // empty: all
    bool listChannels = false;
    bool ages = false;
    std::optional<double> maxAge;
    judgedSource ageSource = judgedSource::both;  // whose age --max-age judges
    double clockTolerance = 2;  // seconds an age may fall below 0 before it is stale
    bool watch = false;
    double intervalSeconds = 1;
    long long count = 0;  // 0: no limit
};

cli::parseOutcome parseQueryOptions(int argc, char **argv, queryOptions &options, std::string &why);

// The name and the --help text.
extern const cli::program navqueryProgram;
