// navbridge's command line.
#pragma once

#include <string>
#include <vector>

#include "bridge/sentenceCheck.h"
#include "common/defaultPorts.h"
#include "common/frontDoor.h"

enum class sourceKind { serial, tcp, udp, standardInput };

// 8N1 unless told otherwise.
struct serialSettings {
    int baud = 4800;
    char parity = 'N';  // N, E or O
    int stopBits = 1;
};

struct sourceWanted {
    sourceKind kind;
    std::string where;  // the device path, "host:port", "[addr:]port" or "-"
    std::string host;   // tcp: the peer; udp: the local address to listen on
    int port = 0;
    serialSettings serial;
};

struct bridgeOptions {
    std::vector<sourceWanted> sources;
    std::string to;  // "ship" or "rov"
    std::string host = "127.0.0.1";
    int shipPort = cli::defaultShipPort;
    int rovPort = cli::defaultVehiclePort;
    bridge::sentenceCheck check;
    double statsSeconds = 60;  // 0: only at exit
    double retrySeconds = 3;
    bool verbose = false;
    int destinationPort() const { return to == "ship" ? shipPort : rovPort; }
};

cli::parseOutcome parseBridgeOptions(int argc, char **argv, bridgeOptions &options,
                                     std::string &why);

// The name and the --help text.
extern const cli::program navbridgeProgram;
