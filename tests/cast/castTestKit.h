// What navcast's tests share: records made from a few values, running a program over a file,
// and the sentences of a stream.
#pragma once

#include <string>
#include <vector>

namespace castTest {

// A status record as the server sends it: host clock `now`, the ship's ZDA time and fix, the
// vehicle's fix time and position; 0 for a time that has not come.
struct recordValues {
    long long now = 1765600000;
    long long shipTime = 1765600000;
    double shipLat = -12.5, shipLon = -45.123457;
    int quality = 2;
    double speed = 10.1, heading = 271.25;
    long long vehicleTime = 1765600000;
    double vehicleLat = -12.500123, vehicleLon = -45.000321, depth = 850.25;
};
std::string recordText(const recordValues &v);

// Runs `command` with `input` on its standard input (through a file) and returns its output.
std::string runWithInput(const std::string &command, const std::string &input);

// The lines of a stream without their CR LF.
std::vector<std::string> sentenceLines(const std::string &stream);

// Whether a line ends in "*hh" that holds.
bool checksumHolds(const std::string &line);

}  // namespace castTest
