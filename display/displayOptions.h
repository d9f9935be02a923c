// navdisplay's command line.
#pragma once

#include <string>

#include "common/defaultPorts.h"
#include "common/frontDoor.h"

struct displayOptions {
    std::string host = "127.0.0.1";  // the navigation server
    int port = cli::defaultQueryPort;
    double intervalSeconds = 1;
    double timeoutSeconds = 0.5;  // per try
    long long retries = 1;
    std::string listen = "127.0.0.1";  // the web page's address: this host only, unless asked
    int httpPort = 8088;               // 0: any free port, printed at start
    double historySeconds = 3600;
    std::string recordDir;  // navlog's day files, to fill the history from at start
    double amberAfter = 5;  // seconds of data age at which a badge turns amber
    double redAfter = 30;   // and red
};

cli::parseOutcome parseDisplayOptions(int argc, char **argv, displayOptions &options,
                                      std::string &why);

// The name and the --help text.
extern const cli::program navdisplayProgram;

// The page's address as a browser takes it: an IPv6 address in brackets.
std::string pageUrl(const std::string &listen, int port);

// What the start-up line offers to open: the page's address, or, listening on every address
// (0.0.0.0, ::), that it does so and this host's addresses, other hosts' way in first.
std::string pageAddress(const std::string &listen, int port);
