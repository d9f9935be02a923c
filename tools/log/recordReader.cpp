#include "log/recordReader.h"

#include <cmath>
#include <limits>

namespace navlog {

namespace {

constexpr double earthRadius = 6371008.8;
constexpr double degrees = M_PI / 180;

double columnDouble(sqlite3_stmt *stmt, int i) {
    return sqlite3_column_type(stmt, i) == SQLITE_NULL ? NAN : sqlite3_column_double(stmt, i);
}

bool sameFix(const trackPoint &a, const trackPoint &b) {
    return a.fixTime == b.fixTime && a.lat == b.lat && a.lon == b.lon;
}

// Positions: ship (fix time, lat, lon, age, quality, hdop), then vehicle (fix time, lat, lon,
// age, depth).
const char *const trackColumns =
    "\"SHIP.GPS.TIME\", \"SHIP.GPS.LAT\", \"SHIP.GPS.LON\", \"SHIP.GPS.TIME.AGE\", "
    "\"SHIP.GPS.DIFFERENTIAL\", \"SHIP.GPS.HDOP\", \"ROV.POSITION.LAT.UTC\", "
    "\"ROV.POSITION.LAT\", \"ROV.POSITION.LON\", \"ROV.POSITION.LAT.UTC.AGE\", "
    "\"ROV.KELTO.DEPTH\"";

}  // namespace

bool readRows(const std::string &dir, const timeRange &range, const std::string &columns,
              const std::function<void(sqlite3_stmt *)> &visit, std::string &why) {
    std::int64_t from = range.fromUs.value_or(std::numeric_limits<std::int64_t>::min());
    std::int64_t to = range.toUs.value_or(std::numeric_limits<std::int64_t>::max());
    for (const auto &file : recordFilesInRange(dir, range)) {
        sqliteDb db;
        if (!openDayForReading(file.path, db, why, file.setAside != 0)) {
            // Still being made: nothing in it yet. Set aside as unusable: what it still gives.
            if (why.empty() || file.setAside != 0) {
                why.clear();
                continue;
            }
            return false;
        }
        sqliteStatement stmt;
        // Stored order, which is the order of the polls; a day file holds only its own day, so
        // reading it whole is the quickest way through it.
        std::string sql = "SELECT received_us, " + columns +
                          " FROM nav WHERE received_us >= ?1 AND received_us < ?2 ORDER BY rowid";
        if (!stmt.prepare(db, sql, why)) {
            if (file.setAside != 0) {
                why.clear();
                continue;
            }
            why = db.path() + ": " + why;
            return false;
        }
        sqlite3_bind_int64(stmt.get(), 1, from);
        sqlite3_bind_int64(stmt.get(), 2, to);
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) visit(stmt.get());
        if (rc != SQLITE_DONE && file.setAside == 0) {
            why = db.path() + ": " + db.lastError();
            return false;
        }
    }
    return true;
}

bool readMissed(const std::string &dir, const timeRange &range,
                const std::function<void(std::int64_t, const char *)> &visit, std::string &why) {
    std::int64_t from = range.fromUs.value_or(std::numeric_limits<std::int64_t>::min());
    std::int64_t to = range.toUs.value_or(std::numeric_limits<std::int64_t>::max());
    for (const auto &file : recordFilesInRange(dir, range)) {
        sqliteDb db;
        if (!openDayForReading(file.path, db, why, file.setAside != 0)) {
            if (why.empty() || file.setAside != 0) {
                why.clear();
                continue;
            }
            return false;
        }
        sqliteStatement stmt;
        if (!stmt.prepare(db,
                          "SELECT polled_us, reason FROM missed WHERE polled_us >= ?1 AND "
                          "polled_us < ?2 ORDER BY rowid",
                          why)) {
            if (file.setAside != 0) {
                why.clear();
                continue;
            }
            return false;
        }
        sqlite3_bind_int64(stmt.get(), 1, from);
        sqlite3_bind_int64(stmt.get(), 2, to);
        while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
            visit(sqlite3_column_int64(stmt.get(), 0),
                  reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 1)));
        }
    }
    return true;
}

bool loadTracks(const std::string &dir, const timeRange &range, const freshness &fresh,
                trackSet &out, std::string &why, bool keepNoFix) {
    out.ship.clear();
    out.vehicle.clear();
    auto keep = [](std::vector<trackPoint> &track, const trackPoint &p) {
        if (track.empty() || !sameFix(track.back(), p)) track.push_back(p);
    };
    return readRows(
        dir, range, trackColumns,
        [&](sqlite3_stmt *s) {
            std::int64_t received = sqlite3_column_int64(s, 0);
            double shipAge = columnDouble(s, 4);
            int quality = sqlite3_column_type(s, 5) == SQLITE_NULL ? -1 : sqlite3_column_int(s, 5);
            trackPoint ship{received, columnDouble(s, 1), columnDouble(s, 2), columnDouble(s, 3), 0,
                            quality,  columnDouble(s, 6)};
            if (fresh.accepts(shipAge) && (quality > 0 || keepNoFix) && std::isfinite(ship.lat) &&
                std::isfinite(ship.lon)) {
                keep(out.ship, ship);
            }
            double vehicleAge = columnDouble(s, 10);
            trackPoint vehicle{received,
                               columnDouble(s, 7),
                               columnDouble(s, 8),
                               columnDouble(s, 9),
                               columnDouble(s, 11),
                               -1,
                               0};
            if (fresh.accepts(vehicleAge) && std::isfinite(vehicle.lat) &&
                std::isfinite(vehicle.lon)) {
                keep(out.vehicle, vehicle);
            }
        },
        why);
}

bool loadRecentTracks(const std::string &dir, double hours, std::int64_t nowUs, trackSet &out,
                      std::string &why) {
    timeRange range{nowUs - static_cast<std::int64_t>(hours * 3600 * microsPerSecond), nowUs + 1};
    return loadTracks(dir, range, freshness{}, out, why);
}

std::vector<std::pair<std::size_t, std::size_t>> splitSegments(
    const std::vector<trackPoint> &points, double gapSeconds) {
    std::vector<std::pair<std::size_t, std::size_t>> segments;
    std::size_t begin = 0;
    for (std::size_t i = 1; i <= points.size(); ++i) {
        if (i == points.size() ||
            std::fabs(points[i].fixTime - points[i - 1].fixTime) > gapSeconds) {
            if (i > begin) segments.emplace_back(begin, i);
            begin = i;
        }
    }
    return segments;
}

double distanceMetres(double lat1, double lon1, double lat2, double lon2) {
    double dlat = (lat2 - lat1) * degrees;
    double dlon = (lon2 - lon1) * degrees;
    double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
               std::cos(lat1 * degrees) * std::cos(lat2 * degrees) * std::sin(dlon / 2) *
                   std::sin(dlon / 2);
    return 2 * earthRadius * std::asin(std::min(1.0, std::sqrt(a)));
}

double courseDegrees(double lat1, double lon1, double lat2, double lon2) {
    double dlon = (lon2 - lon1) * degrees;
    double y = std::sin(dlon) * std::cos(lat2 * degrees);
    double x = std::cos(lat1 * degrees) * std::sin(lat2 * degrees) -
               std::sin(lat1 * degrees) * std::cos(lat2 * degrees) * std::cos(dlon);
    double course = std::atan2(y, x) / degrees;
    return course < 0 ? course + 360 : course;
}

}  // namespace navlog
