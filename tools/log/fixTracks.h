// The ship's and the vehicle's tracks made of the fixes in a range of the record: each fix once,
// with its own position, judged once (sequence, speed, acceleration, quality) for every export
// and the report alike.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "log/dayFiles.h"

namespace navlog {

// When a position counts as fresh: its data age from at most clockTolerance below 0 (dated a
// little ahead of the host clock) up to maxAge seconds.
struct freshness {
    double maxAge = 10;
    double clockTolerance = 2;
    bool accepts(double age) const { return age >= -clockTolerance && age <= maxAge; }
};

// What makes a fix unreasonable.
struct trackRules {
    freshness fresh;
    double maxShipSpeed = 8.7;   // m/s
    double maxVehicleSpeed = 3;  // m/s
    double maxAcceleration = 1;  // m/s²
};

struct trackFix {
    std::int64_t receivedUs = 0;  // the first poll that gave the fix's time
    double fixTime = 0;           // the instrument's own time, seconds since the epoch
    double lat = 0;
    double lon = 0;
    double depth = 0;  // the vehicle's, metres below the surface; NAN when not known
    int quality = -1;  // the ship's GGA quality; -1 for the vehicle, which sends none
    double hdop = 0;   // the ship's; NAN when not known
    // Judged against the fix before it in sequence:
    double speed = 0;            // m/s; NAN for the first fix and for one out of sequence
    double course = 0;           // degrees true; NAN likewise
    bool outOfSequence = false;  // dated at or before the fix before it
    bool badQuality = false;     // no GPS fix (0) or dead reckoning (6)
    bool tooFast = false;
    bool tooSharp = false;  // speed changed faster than the acceleration allows

    // Whether the fix belongs on a map: without a GPS fix the receiver repeats an old position.
    bool onMap() const { return quality != 0; }
};

struct recordTracks {
    std::vector<trackFix> ship;
    std::vector<trackFix> vehicle;
    std::int64_t rows = 0;                 // answered polls read
    std::int64_t firstUs = 0, lastUs = 0;  // their first and last receive times
};

// Both tracks of a range, in the order the fixes were received.
bool loadTracks(const std::string &dir, const timeRange &range, const trackRules &rules,
                recordTracks &out, std::string &why);

// The fixes that go on a map.
std::vector<trackFix> mapFixes(const std::vector<trackFix> &fixes);

// Splits a track where consecutive fixes are more than gapSeconds apart: [begin, end) pairs.
// A break of exactly gapSeconds stays in the segment.
std::vector<std::pair<std::size_t, std::size_t>> splitSegments(const std::vector<trackFix> &fixes,
                                                               double gapSeconds);

// Great-circle distance in metres and initial course in degrees true, on a sphere of the
// Earth's mean radius: within 0.5 % of the ellipsoid, plenty to judge a speed.
double distanceMetres(double lat1, double lon1, double lat2, double lon2);
double courseDegrees(double lat1, double lon1, double lat2, double lon2);

// --- The pieces loadTracks is made of, for the tests. ---

// One poll's view of a source: its time, and the position with what came in its sentence.
struct sourceSample {
    std::int64_t receivedUs = 0;
    double fixTime = 0;
    double lat = 0, lon = 0;
    int quality = -1;
    double hdop = 0;
    double depth = 0;
};

// Fresh samples of one source in poll order, to one fix per time of the instrument. The time
// and the position may come in two sentences (ZDA and GGA) that a poll can see apart: each
// time gets the position whose arrival was nearest it, the same side for the whole track.
std::vector<trackFix> pairFixes(const std::vector<sourceSample> &samples);

// Marks sequence, speed, acceleration and quality on a track in received order.
void judgeTrack(std::vector<trackFix> &fixes, double maxSpeed, double maxAcceleration,
                bool hasQuality);

}  // namespace navlog
