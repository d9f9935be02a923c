#include "log/fixTracks.h"

#include <algorithm>
#include <cmath>

#include "log/recordReader.h"

namespace navlog {

namespace {

constexpr double earthRadius = 6371008.8;
constexpr double degrees = M_PI / 180;

bool sameNumber(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

// What arrives in the position's sentence: a new one shows in any of these.
bool samePosition(const sourceSample &a, const sourceSample &b) {
    return sameNumber(a.lat, b.lat) && sameNumber(a.lon, b.lon) && a.quality == b.quality &&
           sameNumber(a.hdop, b.hdop);
}

bool validPosition(double lat, double lon) {
    return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90 &&
           std::fabs(lon) <= 180;
}

}  // namespace

std::vector<trackFix> pairFixes(const std::vector<sourceSample> &samples) {
    // Runs of consecutive samples with the same time: one fix each.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (runs.empty() || !sameNumber(samples[i].fixTime, samples[runs.back().first].fixTime)) {
            runs.emplace_back(i, i + 1);
        } else {
            runs.back().second = i + 1;
        }
    }
    // Which sentence comes first. Where a new position shows inside a run, it either followed
    // that run's time (early in the run) or came ahead of the next time (late in the run). A
    // receiver sends its sentences in the same order every time, so the track votes as a whole.
    // The first run is left out: the record may have begun in the middle of it.
    int follows = 0, leads = 0;
    for (std::size_t r = 1; r < runs.size(); ++r) {
        auto [begin, end] = runs[r];
        if (end >= samples.size()) continue;
        for (std::size_t c = begin + 1; c < end; ++c) {
            if (samePosition(samples[c], samples[c - 1])) continue;
            double into = static_cast<double>(samples[c].receivedUs - samples[begin].receivedUs);
            double length =
                static_cast<double>(samples[end].receivedUs - samples[begin].receivedUs);
            if (into * 2 < length) ++follows;
            if (into * 2 > length) ++leads;
            break;
        }
    }
    bool positionLeads = leads > follows;

    std::vector<trackFix> fixes;
    fixes.reserve(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r) {
        auto [begin, end] = runs[r];
        std::size_t pick = begin;
        // When the position follows the time, the run's first polls may still show the position
        // of the fix before (the one the run before ended with, or any at the record's start):
        // its own is the next one to arrive.
        if (!positionLeads && (r == 0 || samePosition(samples[begin], samples[begin - 1]))) {
            for (std::size_t c = begin + 1; c < end; ++c) {
                if (!samePosition(samples[c], samples[begin])) {
                    pick = c;
                    break;
                }
            }
        }
        // At the record's ends a run may hold only the position of its neighbour: the record
        // began after the position of the first time came, or ended before that of the last.
        bool onePosition =
            std::all_of(samples.begin() + static_cast<std::ptrdiff_t>(begin),
                        samples.begin() + static_cast<std::ptrdiff_t>(end),
                        [&](const sourceSample &s) { return samePosition(s, samples[begin]); });
        if (onePosition && runs.size() > 1) {
            if (positionLeads && r == 0 && samePosition(samples[begin], samples[end])) continue;
            if (!positionLeads && r + 1 == runs.size() &&
                samePosition(samples[begin], samples[begin - 1])) {
                continue;
            }
        }
        const sourceSample &s = samples[pick];
        trackFix f;
        f.receivedUs = samples[begin].receivedUs;
        f.fixTime = s.fixTime;
        f.lat = s.lat;
        f.lon = s.lon;
        f.depth = s.depth;
        f.quality = s.quality;
        f.hdop = s.hdop;
        fixes.push_back(f);
    }
    return fixes;
}

void judgeTrack(std::vector<trackFix> &fixes, double maxSpeed, double maxAcceleration,
                bool hasQuality) {
    // Speed is measured from the last fix in sequence, so one fix dated out of order is one bad
    // fix, not two.
    const trackFix *previous = nullptr;
    for (auto &f : fixes) {
        f.speed = NAN;
        f.course = NAN;
        f.badQuality = hasQuality && (f.quality == 0 || f.quality == 6);
        f.outOfSequence = previous != nullptr && f.fixTime <= previous->fixTime;
        f.tooFast = false;
        f.tooSharp = false;
        if (previous != nullptr && !f.outOfSequence) {
            double dt = f.fixTime - previous->fixTime;
            f.speed = distanceMetres(previous->lat, previous->lon, f.lat, f.lon) / dt;
            f.course = courseDegrees(previous->lat, previous->lon, f.lat, f.lon);
            f.tooFast = f.speed > maxSpeed;
            f.tooSharp = std::isfinite(previous->speed) &&
                         std::fabs(f.speed - previous->speed) / dt > maxAcceleration;
        }
        if (!f.outOfSequence) previous = &f;
    }
}

bool loadTracks(const std::string &dir, const timeRange &range, const trackRules &rules,
                recordTracks &out, std::string &why) {
    using navproto::recordField;
    std::vector<sourceSample> ship, vehicle;
    out = recordTracks{};
    // A poll that shows what the one before showed adds nothing to the pairing: only the polls
    // where the time or the position changed are held, a few per fix at any poll rate.
    auto keep = [](std::vector<sourceSample> &samples, const sourceSample &s) {
        if (samples.empty() || !sameNumber(samples.back().fixTime, s.fixTime) ||
            !samePosition(samples.back(), s)) {
            samples.push_back(s);
        }
    };
    bool ok = readRows(
        dir, range,
        {recordField::shipTime, recordField::shipLat, recordField::shipLon,
         recordField::shipFixQuality, recordField::shipHdop, recordField::vehicleFixTime,
         recordField::vehicleLat, recordField::vehicleLon, recordField::vehicleDepth},
        [&](const storedRow &row) {
            if (out.rows++ == 0) out.firstUs = out.lastUs = row.receivedUs();
            out.firstUs = std::min(out.firstUs, row.receivedUs());
            out.lastUs = std::max(out.lastUs, row.receivedUs());
            sourceSample s{row.receivedUs(),
                           row.real(recordField::shipTime),
                           row.real(recordField::shipLat),
                           row.real(recordField::shipLon),
                           static_cast<int>(row.code(recordField::shipFixQuality)),
                           row.real(recordField::shipHdop),
                           NAN};
            if (rules.fresh.accepts(row.shipAge()) && std::isfinite(s.fixTime) &&
                validPosition(s.lat, s.lon)) {
                keep(ship, s);
            }
            sourceSample v{row.receivedUs(),
                           row.real(recordField::vehicleFixTime),
                           row.real(recordField::vehicleLat),
                           row.real(recordField::vehicleLon),
                           -1,
                           NAN,
                           row.real(recordField::vehicleDepth)};
            if (rules.fresh.accepts(row.vehicleAge()) && std::isfinite(v.fixTime) &&
                validPosition(v.lat, v.lon)) {
                keep(vehicle, v);
            }
        },
        why);
    if (!ok) return false;
    out.ship = pairFixes(ship);
    out.vehicle = pairFixes(vehicle);
    judgeTrack(out.ship, rules.maxShipSpeed, rules.maxAcceleration, true);
    judgeTrack(out.vehicle, rules.maxVehicleSpeed, rules.maxAcceleration, false);
    return true;
}

std::vector<trackFix> mapFixes(const std::vector<trackFix> &fixes) {
    std::vector<trackFix> kept;
    kept.reserve(fixes.size());
    std::copy_if(fixes.begin(), fixes.end(), std::back_inserter(kept),
                 [](const trackFix &f) { return f.onMap(); });
    return kept;
}

std::vector<std::pair<std::size_t, std::size_t>> splitSegments(const std::vector<trackFix> &fixes,
                                                               double gapSeconds) {
    std::vector<std::pair<std::size_t, std::size_t>> segments;
    std::size_t begin = 0;
    for (std::size_t i = 1; i <= fixes.size(); ++i) {
        if (i == fixes.size() || std::fabs(fixes[i].fixTime - fixes[i - 1].fixTime) > gapSeconds) {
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
