// Reading the record back: rows and missed polls of a range of receive times, across day files,
// and the ship's and the vehicle's tracks made of their fresh fixes.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "log/dayFiles.h"

namespace navlog {

// Calls visit for every row in the range, day file by day file, each in the order it was
// stored; column 0 is received_us, the rest are `columns` (SQL, from the nav table).
bool readRows(const std::string &dir, const timeRange &range, const std::string &columns,
              const std::function<void(sqlite3_stmt *)> &visit, std::string &why);
// Calls visit(polled_us, reason) for every missed poll in the range.
bool readMissed(const std::string &dir, const timeRange &range,
                const std::function<void(std::int64_t, const char *)> &visit, std::string &why);

// When a position counts as fresh: its data age from at most clockTolerance below 0 (dated a
// little ahead of the host clock) up to maxAge seconds.
struct freshness {
    double maxAge = 10;
    double clockTolerance = 2;
    bool accepts(double age) const { return age >= -clockTolerance && age <= maxAge; }
};

struct trackPoint {
    std::int64_t receivedUs = 0;
    double fixTime = 0;  // the instrument's own time, seconds since the epoch
    double lat = 0;
    double lon = 0;
    double depth = 0;  // the vehicle's, as it sends it; 0 for the ship
    int quality = -1;  // the ship's GGA quality; -1 for the vehicle, which does not send one
    double hdop = 0;   // the ship's; 0 for the vehicle
};

struct trackSet {
    std::vector<trackPoint> ship;
    std::vector<trackPoint> vehicle;
};

// The fresh fixes of both sources, each fix once however often it was polled. The ship's fixes
// need a GGA quality other than 0 (without a fix the server holds the last position), unless
// keepNoFix asks for them too, as the navigation table does to mark them bad.
bool loadTracks(const std::string &dir, const timeRange &range, const freshness &fresh,
                trackSet &out, std::string &why, bool keepNoFix = false);

// Both tracks over the last `hours` before nowUs, so that a display restarted mid-dive shows
// the dive so far.
bool loadRecentTracks(const std::string &dir, double hours, std::int64_t nowUs, trackSet &out,
                      std::string &why);

// Splits a track where consecutive fixes are more than gapSeconds apart: [begin, end) pairs.
std::vector<std::pair<std::size_t, std::size_t>> splitSegments(
    const std::vector<trackPoint> &points, double gapSeconds);

// Great-circle distance in metres and initial course in degrees true, on a sphere of the
// Earth's mean radius: within 0.5 % of the ellipsoid, plenty to judge a speed.
double distanceMetres(double lat1, double lon1, double lat2, double lon2);
double courseDegrees(double lat1, double lon1, double lat2, double lon2);

}  // namespace navlog
