/*
 * Turns each polled status record into outgoing text: NMEA ship sentences, AIS messages and target
 * sentences for the vehicle, and the overlay line. take() first judges the ship and vehicle data
 * fresh or stale by their ages. It then builds the ship sentences, which set the ship position
 * that takeVehicle() needs for range and bearing, so this order matters. The last sentences sent
 * are kept: for the ship they suppress repeats, and with the last AIS position and target reports
 * they let appendCurrent() give the present state. Stale data clear this memory, so whatever
 * returns after a gap goes out anew.
 */
#include "cast/caster.h"

#include <GeographicLib/Geodesic.hpp>

#include <cmath>

#include "cast/aisEncoder.h"
#include "cast/castOptions.h"
#include "cast/sentenceText.h"

namespace navcast {

namespace {

// 1852 m per nautical mile over 3600 s, about 0.5144 m/s per knot.
constexpr double metresPerSecondPerKnot = 1852.0 / 3600;
// Fixes further apart than this give no course or speed: a vehicle that was lost meanwhile
// may have gone anywhere.
constexpr std::int64_t longestFixGap = 60;

// A field whose kind is not a number, or whose number is NaN or infinite, gives no value, so later
// checks need only the optional.
std::optional<double> number(const navproto::statusRecord &r, navproto::recordField field) {
    const navproto::fieldValue &v = r.fields[field];
    if (v.kind != navproto::valueKind::number || !std::isfinite(v.number)) return std::nullopt;
    return v.number;
}

bool onEarth(const std::optional<double> &lat, const std::optional<double> &lon) {
    return lat && lon && std::fabs(*lat) <= 90 && std::fabs(*lon) <= 180;
}

// fmod keeps the sign of its argument, so negatives are shifted up: -30 gives 330, and 725 gives
// 5.
double wrap360(double degrees) {
    double d = std::fmod(degrees, 360.0);
    return d < 0 ? d + 360 : d;
}

const GeographicLib::Geodesic &wgs84() {
    return GeographicLib::Geodesic::WGS84();
}

// The mode letter of RMC and VTG for a GGA fix quality.
char modeOf(int quality) {
    // Qualities not listed here, such as 2, give 'D'.
    switch (quality) {
        case 0:
            return 'N';
        case 1:
            return 'A';
        case 6:
            return 'E';
        case 7:
            return 'M';
        case 8:
            return 'S';
        default:
            return 'D';
    }
}

void appendOptional(std::string &s, const std::optional<double> &v, int decimals) {
    if (v) appendFixed(s, *v, decimals);
}

}  // namespace

caster::caster(castSettings settings, notice say)
    : settings_(std::move(settings)), say_(std::move(say)) {}

// Fresh means an age within [-clockTolerance, maxAge]: with 5 and 2, ages of 6 s and -3 s are
// stale and -1 s is fresh. Notices go out only on a change, and an empty state counts as not
// stale. So a first stale judgement is reported, but a first fresh one is not.
bool caster::judge(const std::optional<double> &age, const char *what, std::optional<bool> &state) {
    bool fresh = age && *age <= settings_.maxAge && *age >= -settings_.clockTolerance;
    // Which wording to use is chosen by the first letter of what: 's' for the ship, anything else
    // for the vehicle.
    bool isShip = what[0] == 's';
    const char *reports = isShip ? "its sentences" : "its target reports";
    if (fresh && state == false) {
        say_(std::string("the ") + what + " data are fresh again: " + reports + " go out");
    } else if (!fresh && state != false) {
        std::string why;
        const char *source = isShip ? "last ZDA" : "last fix";
        if (!age) {
            why = std::string("no ") + (isShip ? "ship date and time" : "vehicle fix") +
                  " received yet";
        } else if (*age > settings_.maxAge) {
            why = std::string("its ") + source + " is " + navproto::formatShortest(*age) +
                  " s old, more than " + navproto::formatShortest(settings_.maxAge) + " s";
        } else {
            why = std::string("its ") + source + " is dated " + navproto::formatShortest(-*age) +
                  " s ahead of the server's clock";
        }
        say_(std::string("the ") + what + " data are stale (" + why + "): " + reports +
             " are held back");
    }
    state = fresh;
    return fresh;
}

void caster::take(const navproto::statusRecord &record, publication &out) {
    navproto::dataAges ages = navproto::computeAges(record);
    bool shipFresh = judge(ages.ship, "ship", shipFresh_);
    // Read before judge() updates the state, so a vehicle that has just turned fresh loses its old
    // fix. No speed or course then spans the gap, and the AIS static message goes out again.
    bool vehicleWasLive = vehicleFresh_ == true;
    bool vehicleFresh = judge(ages.vehicle, "vehicle", vehicleFresh_);
    // A missing host time shows as 0 on the overlay.
    overlay_.utc = static_cast<std::int64_t>(number(record, navproto::hostUtc).value_or(0));
    overlay_.shipAge = ages.ship;
    overlay_.vehicleAge = ages.vehicle;
    takeShip(record, shipFresh, out);
    if (vehicleFresh && !vehicleWasLive) lastVehicleFix_.reset();
    takeVehicle(record, vehicleFresh, out);
    if (settings_.overlay != nullptr) settings_.overlay->render(overlay_, out.overlay);
}

void caster::begin(std::string &s, std::string_view type) const {
    s.clear();
    s += '$';
    s += settings_.talker;
    s += type;
}

void caster::sendIfNew(shipSentence which, std::string &sentence, publication &out) {
    finishSentence(sentence, 0);
    if (sentence == lastShip_[which]) return;
    out.ship += sentence;
    lastShip_[which] = sentence;
}

void caster::takeShip(const navproto::statusRecord &r, bool fresh, publication &out) {
    // Every overlay ship field is emptied on each record, so stale data or an invalid fix leave
    // nothing old on the overlay.
    overlay_.shipLat = overlay_.shipLon = overlay_.shipHeading = overlay_.shipCourse =
        overlay_.shipSpeed = overlay_.shipKp = overlay_.shipDcc = std::nullopt;
    shipPositionValid_ = false;
    if (!fresh) {
        // What comes back after a gap goes out again even if it reads as before.
        for (auto &last : lastShip_) last.clear();
        lastShipFix_.reset();
        lastSentFix_.reset();
        shipCourse_.reset();
        return;
    }
    auto t = static_cast<std::int64_t>(*number(r, navproto::shipTime));
    auto lat = number(r, navproto::shipLat);
    auto lon = number(r, navproto::shipLon);
    int quality = static_cast<int>(number(r, navproto::shipFixQuality).value_or(0));
    auto speed = number(r, navproto::shipSpeed);
    auto hdop = number(r, navproto::shipHdop);
    auto heading = number(r, navproto::shipHeading);
    // A fix counts only with a quality above 0 and both coordinates present and within range.
    bool valid = quality > 0 && onEarth(lat, lon);

    if (valid) {
        // The course from where the ship was at least a metre ago: the record has none.
        if (!lastShipFix_) {
            lastShipFix_ = fix{t, *lat, *lon};
        } else {
            // azi2 is the direction of travel at the new fix. The reference fix moves only once
            // the ship has gone at least a metre, so slow drift adds up to a course instead of
            // noise.
            double s12 = 0, azi1 = 0, azi2 = 0;
            wgs84().Inverse(lastShipFix_->lat, lastShipFix_->lon, *lat, *lon, s12, azi1, azi2);
            if (s12 >= 1) {
                shipCourse_ = wrap360(azi2);
                lastShipFix_ = fix{t, *lat, *lon};
            }
        }
        // Below 0.2 knots the course is dropped, so 0.1 kn gives empty course fields in RMC and
        // VTG.
        if (speed && *speed < 0.2) shipCourse_.reset();
        shipPositionValid_ = true;
        shipLat_ = *lat;
        shipLon_ = *lon;
        overlay_.shipLat = lat;
        overlay_.shipLon = lon;
        overlay_.shipCourse = shipCourse_;
        // A route adds the ship's KP and DCC to the overlay, for valid fixes only.
        if (settings_.route != nullptr) {
            routePosition at = settings_.route->locate(*lat, *lon);
            overlay_.shipKp = at.kp;
            overlay_.shipDcc = at.dcc;
        }
    } else {
        lastShipFix_.reset();
        shipCourse_.reset();
    }
    overlay_.shipSpeed = speed;
    overlay_.shipHeading = heading;
    utcDate d = dateOf(t);
    char date[16];
    // RMC's date is day, month, then the year modulo 100, each as two digits.
    std::snprintf(date, sizeof date, "%02d%02d%02d", d.day, d.month, d.year % 100);
    char mode = valid ? modeOf(quality) : 'N';
    std::string &s = scratch_;

    // The record holds no time of the GGA itself: the fix goes out under the last ZDA's time.
    // Receivers send the ZDA just before the GGA of the same second, so a poll between the two
    // would pair the new time with the old position. A new time whose position has not moved
    // is held back one poll; a ship that truly stands still goes out a poll later.
    bool positionDue = !valid || !lastSentFix_ || t <= lastSentFix_->time ||
                       *lat != lastSentFix_->lat || *lon != lastSentFix_->lon || heldTime_ == t;
    // Example: a GGA was last sent for t=100 at some spot, and a poll sees t=101 at the same spot,
    // so heldTime_ becomes 101 and no GGA or RMC goes out. The next poll, still at 101, finds
    // heldTime_ equal to t and sends. Had the position moved, it would go at once.
    if (!positionDue) heldTime_ = t;
    if (positionDue) {
        // GGA before RMC of the same second, as track readers (gpsbabel) pair them.
        begin(s, "GGA,");
        appendTimeOfDay(s, t);
        s += ',';
        if (valid) {
            appendLatitude(s, *lat);
            s += ',';
            appendLongitude(s, *lon);
            s += ',';
            s += std::to_string(quality);
            s += ",,";
            appendOptional(s, hdop, 1);
        } else {
            // Without a fix, the position fields are empty and the quality is 0.
            s += ",,,,0,,";
        }
        s += ",,M,,M,,";
        sendIfNew(gga, s, out);

        begin(s, "RMC,");
        appendTimeOfDay(s, t);
        if (valid) {
            s += ",A,";
            appendLatitude(s, *lat);
            s += ',';
            appendLongitude(s, *lon);
            s += ',';
            appendOptional(s, speed, 2);
            s += ',';
            appendOptional(s, shipCourse_, 1);
        } else {
            s += ",V,,,,,,";
        }
        s += ',';
        s += date;
        s += ",,,";
        s += mode;
        sendIfNew(rmc, s, out);
        // Only a valid fix is remembered, so the hold-back applies only between valid fixes.
        if (valid) {
            lastSentFix_ = fix{t, *lat, *lon};
        } else {
            lastSentFix_.reset();
        }
    }

    // VTG gives the true course, leaves the magnetic one empty, and states the speed in knots and
    // in km/h (knots × 1.852).
    if (speed) {
        begin(s, "VTG,");
        if (valid) appendOptional(s, shipCourse_, 1);
        s += ",T,,M,";
        appendFixed(s, *speed, 2);
        s += ",N,";
        appendFixed(s, *speed * 1.852, 2);
        s += ",K,";
        s += mode;
        sendIfNew(vtg, s, out);
    }

    if (heading) {
        begin(s, "HDT,");
        appendFixed(s, *heading, 2);
        s += ",T";
        sendIfNew(hdt, s, out);
    }

    // ZDA always goes last, with a four-digit year and a zero local zone.
    begin(s, "ZDA,");
    appendTimeOfDay(s, t);
    char zdaFields[32];
    std::snprintf(zdaFields, sizeof zdaFields, ",%02d,%02d,%04d,00,00", d.day, d.month, d.year);
    s += zdaFields;
    sendIfNew(zda, s, out);
}

void caster::appendStatic(std::string &out) {
    if (vehicleFresh_ != true) return;
    // sequence_ is handed to appendVdm and then steps through 0 to 9 and wraps, shared with the
    // position messages.
    aisPayload payload = encodeStatic({settings_.vehicleMmsi, settings_.vehicleName, 33});
    appendVdm(payload, sequence_, out);
    sequence_ = (sequence_ + 1) % 10;
}

// Replays the last sentences so a caller gets the present state instead of waiting for the next
// change; the vehicle part only while its data are fresh.
void caster::appendCurrent(unsigned streams, std::string &out) {
    if (streams & shipStream) {
        for (const auto &last : lastShip_) out += last;
    }
    if (vehicleFresh_ != true) return;
    if (streams & aisStream) {
        appendStatic(out);
        out += lastPosition_;
    }
    if (streams & targetStream) out += lastTargets_;
}

void caster::takeVehicle(const navproto::statusRecord &r, bool fresh, publication &out) {
    overlay_.vehicleLat = overlay_.vehicleLon = overlay_.depth = overlay_.vehicleHeading =
        overlay_.vehicleCourse = overlay_.vehicleSpeed = overlay_.range = overlay_.bearing =
            overlay_.kp = overlay_.dcc = std::nullopt;
    // Stale data forget the speed, course and last messages, so appendCurrent() offers nothing of
    // the vehicle.
    if (!fresh) {
        vehicleCourse_.reset();
        vehicleSpeed_.reset();
        lastPosition_.clear();
        lastTargets_.clear();
        return;
    }
    auto t = static_cast<std::int64_t>(*number(r, navproto::vehicleFixTime));
    auto lat = number(r, navproto::vehicleLat);
    auto lon = number(r, navproto::vehicleLon);
    // A fix out of range leaves the overlay's vehicle fields empty and sends nothing, but keeps
    // the last fix and messages.
    if (!onEarth(lat, lon)) return;
    auto heading = number(r, navproto::vehicleHeading);
    if (heading) heading = wrap360(*heading);

    // A fix is new when its time or either coordinate differs from the last one kept; a repeated
    // record changes nothing but the overlay.
    bool first = !lastVehicleFix_;
    bool isNew = first || t != lastVehicleFix_->time || *lat != lastVehicleFix_->lat ||
                 *lon != lastVehicleFix_->lon;
    if (isNew && !first) {
        std::int64_t dt = t - lastVehicleFix_->time;
        // Speed is distance over time, only for 0 < dt ≤ 60 s: 10 m in 5 s is 2 m/s, about 3.89
        // kn. A time that stands still or went back, or a longer gap, leaves neither speed nor
        // course.
        if (dt > 0 && dt <= longestFixGap) {
            double s12 = 0, azi1 = 0, azi2 = 0;
            wgs84().Inverse(lastVehicleFix_->lat, lastVehicleFix_->lon, *lat, *lon, s12, azi1,
                            azi2);
            vehicleSpeed_ = s12 / static_cast<double>(dt) / metresPerSecondPerKnot;
            // A vehicle holding station has no course to speak of.
            if (s12 >= 0.05) {
                vehicleCourse_ = wrap360(azi2);
            } else {
                vehicleCourse_.reset();
            }
        } else {
            vehicleCourse_.reset();
            vehicleSpeed_.reset();
        }
    }
    if (isNew) lastVehicleFix_ = fix{t, *lat, *lon};

    overlay_.vehicleLat = lat;
    overlay_.vehicleLon = lon;
    overlay_.depth = number(r, navproto::vehicleDepth);
    overlay_.vehicleHeading = heading;
    overlay_.vehicleCourse = vehicleCourse_;
    overlay_.vehicleSpeed = vehicleSpeed_;
    std::optional<double> rangeMetres, bearing;
    // Range and bearing come from the ship fix of this same record, so takeShip() must run first;
    // azi1 is the bearing as seen from the ship.
    if (shipPositionValid_) {
        double s12 = 0, azi1 = 0, azi2 = 0;
        wgs84().Inverse(shipLat_, shipLon_, *lat, *lon, s12, azi1, azi2);
        rangeMetres = s12;
        bearing = wrap360(azi1);
    }
    overlay_.range = rangeMetres;
    overlay_.bearing = bearing;
    if (settings_.route != nullptr) {
        routePosition at = settings_.route->locate(*lat, *lon);
        overlay_.kp = at.kp;
        overlay_.dcc = at.dcc;
    }
    // The overlay follows every record, while messages go out only for a new fix.
    if (!isNew) return;

    // A first fix, including the first one after a stale spell, announces the vehicle's static
    // data first.
    if (first) appendStatic(out.ais);
    // The last field is the second within the minute, kept non-negative: t = -1 gives 59.
    aisPosition position{settings_.vehicleMmsi,
                         *lat,
                         *lon,
                         vehicleSpeed_,
                         vehicleCourse_,
                         heading,
                         static_cast<int>(((t % 60) + 60) % 60)};
    // The position message is kept so appendCurrent() can replay it.
    lastPosition_.clear();
    appendVdm(encodePosition(position), sequence_, lastPosition_);
    out.ais += lastPosition_;
    lastTargets_.clear();

    std::string &s = scratch_;
    begin(s, "TLL,01,");
    appendLatitude(s, *lat);
    s += ',';
    appendLongitude(s, *lon);
    s += ',';
    s += settings_.vehicleName;
    s += ',';
    appendTimeOfDay(s, t);
    s += ",T,";
    finishSentence(s, 0);
    lastTargets_ += s;

    if (rangeMetres) {
        begin(s, "TTM,01,");
        // Range is given in nautical miles: 926 m gives 0.5000.
        appendFixed(s, *rangeMetres / 1852, 4);
        s += ',';
        appendFixed(s, *bearing, 1);
        s += ",T,";
        appendOptional(s, vehicleSpeed_, 2);
        s += ',';
        appendOptional(s, vehicleCourse_, 1);
        s += ",T,,,N,";
        s += settings_.vehicleName;
        s += ",T,,";
        appendTimeOfDay(s, t);
        s += ",A";
        finishSentence(s, 0);
        lastTargets_ += s;
    }
    // Target sentences go out with each new fix, with TTM only while the ship's position is valid.
    out.targets += lastTargets_;
}

}  // namespace navcast
