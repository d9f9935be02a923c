// navcast's command line: the server to poll, what to publish and where.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/frontDoor.h"

namespace navcast {

// What an output carries, as bits: the ship's own sentences, the vehicle as AIS, the vehicle
// as a tracked target (TLL, TTM), and the overlay's text line.
enum streamBits : unsigned {
    shipStream = 1,
    aisStream = 2,
    targetStream = 4,
    overlayStream = 8,
    nmeaStreams = shipStream | aisStream | targetStream,
};

struct outputChoice {
    enum class kind { listen, udp, serial } type;
    std::string host;  // listen: the local address; udp: the destination; serial: the device
    int port = 0;
    unsigned streams = nmeaStreams;
};

struct castOptions {
    std::string host = "127.0.0.1";
    int port = 8080;
    double rate = 1;
    double timeoutSeconds = 0;  // 0: half the interval, at most 1
    double maxAge = 5;
    double clockTolerance = 2;
    std::string talker = "GP";
    std::string vehicleName = "ROV";
    std::uint32_t vehicleMmsi = 981000001;
    std::string route;
    std::string overlay;
    std::vector<outputChoice> outputs;  // the default listen when none is given
    bool broadcast = false;
    long long baud = 4800;
    long long clientQueue = 65536;
    long long maxClients = 256;
};

inline constexpr int defaultListenPort = 10110;

extern const cli::program navcastProgram;

cli::parseOutcome parseCastOptions(int argc, char **argv, castOptions &o, std::string &why);

// "ship,ais" and the like into stream bits; false with a reason for an unknown name.
bool parseStreams(std::string_view list, unsigned &out, std::string &why);

}  // namespace navcast
