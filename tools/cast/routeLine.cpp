/*
 * Loads a route from a GPX file or from lines of latitude,longitude, and places a position along
 * it as KP and signed cross-track distance. load reads the whole file and treats it as GPX when
 * the text contains "<gpx": route points first, then track points if there are none. Any other
 * file is read as CSV. set checks the points, drops repeats that follow each other, and works out
 * each segment's starting KP, length and starting azimuth on the WGS84 ellipsoid with
 * GeographicLib. locate tries every segment through onSegment and keeps the closest foot.
 */
#include "cast/routeLine.h"

#include <GeographicLib/Geodesic.hpp>
#include <GeographicLib/GeodesicLine.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

namespace navcast {

namespace {

const GeographicLib::Geodesic &wgs84() {
    return GeographicLib::Geodesic::WGS84();
}

// Spaces and tabs are trimmed, and so is a trailing CR, since files are read in binary mode. A
// leading '+' is dropped because from_chars refuses it. The whole rest must parse as a finite
// number: " +12.5 " gives 12.5, "12.5x" fails, and "inf" or "nan" parse but are refused.
bool readNumber(std::string_view text, double &out) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size() && !text.empty() &&
           std::isfinite(out);
}

// The value of attribute `name` in one tag's text, quoted with ' or ".
bool attribute(std::string_view tag, std::string_view name, double &out) {
    std::size_t at = 0;
    // Each occurrence of the name counts only if whitespace comes before it, so "lat" inside
    // "minlat" is passed over.
    while ((at = tag.find(name, at)) != std::string_view::npos) {
        bool startsWord = at > 0 && (tag[at - 1] == ' ' || tag[at - 1] == '\t' ||
                                     tag[at - 1] == '\n' || tag[at - 1] == '\r');
        std::size_t i = at + name.size();
        while (i < tag.size() && tag[i] == ' ') ++i;
        // The first occurrence that starts a word and is followed by '=' decides the result. A
        // missing quote or an unreadable number returns false without looking further.
        if (startsWord && i < tag.size() && tag[i] == '=') {
            ++i;
            while (i < tag.size() && tag[i] == ' ') ++i;
            if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) return false;
            char quote = tag[i];
            std::size_t close = tag.find(quote, i + 1);
            if (close == std::string_view::npos) return false;
            return readNumber(tag.substr(i + 1, close - i - 1), out);
        }
        at = i;
    }
    return false;
}

// Every <element ...> tag's lat and lon; false naming the first tag without a readable pair.
bool gpxPoints(std::string_view text, std::string_view element, std::vector<routePoint> &out,
               std::string &why) {
    // Put together by appending: GCC 12 warns falsely (-Wrestrict) on "<" + std::string.
    std::string open("<");
    open += element;
    std::size_t at = 0;
    while ((at = text.find(open, at)) != std::string_view::npos) {
        // The character after the name must end it, so "<rtepts" is not taken for "<rtept".
        // "<rtept/>" still counts.
        std::size_t after = at + open.size();
        if (after < text.size() && text[after] != ' ' && text[after] != '\t' &&
            text[after] != '\n' && text[after] != '\r' && text[after] != '>' &&
            text[after] != '/') {
            at = after;
            continue;
        }
        std::size_t close = text.find('>', after);
        if (close == std::string_view::npos) {
            why = "a " + open + "> tag is not closed";
            return false;
        }
        std::string_view tag = text.substr(after, close - after);
        routePoint p{};
        // Both attributes are needed, in either order inside the tag.
        if (!attribute(tag, "lat", p.lat) || !attribute(tag, "lon", p.lon)) {
            why = open + "> number " + std::to_string(out.size() + 1) +
                  " has no readable lat and lon";
            return false;
        }
        out.push_back(p);
        // The search resumes after the tag. Closing tags such as "</rtept>" never match "<rtept".
        at = close;
    }
    return true;
}

// Blank lines and lines whose first non-blank character is '#' are skipped.
bool csvPoints(std::string_view text, std::vector<routePoint> &out, std::string &why) {
    std::size_t lineNo = 0;
    bool seenData = false;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line with no line end is read as well.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++lineNo;
        std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos || line[first] == '#') continue;
        std::size_t comma = line.find(',');
        routePoint p{};
        // The latitude is what comes before the first comma, and the longitude runs up to the
        // second comma.
        bool ok = comma != std::string_view::npos && readNumber(line.substr(0, comma), p.lat);
        if (ok) {
            std::string_view rest = line.substr(comma + 1);
            // Columns after the second (a name, a depth) are allowed and left alone.
            ok = readNumber(rest.substr(0, rest.find(',')), p.lon);
        }
        if (!ok) {
            // One line of column names may come before the first point.
            if (!seenData && out.empty() && lineNo == 1) {
                seenData = true;
                continue;
            }
            why = "line " + std::to_string(lineNo) + " is not latitude,longitude: '" +
                  std::string(line.substr(0, 60)) + "'";
            return false;
        }
        seenData = true;
        out.push_back(p);
    }
    return true;
}

}  // namespace

bool routeLine::load(const std::string &path, std::string &why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot read " + path;
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        why = "cannot read " + path;
        return false;
    }
    std::string text = content.str();
    std::vector<routePoint> points;
    std::string problem;
    bool ok;
    // "<gpx" anywhere in the text is enough to choose GPX.
    if (text.find("<gpx") != std::string::npos) {
        ok = gpxPoints(text, "rtept", points, problem);
        // Track points are tried only when reading route points succeeded but found none.
        if (ok && points.empty()) ok = gpxPoints(text, "trkpt", points, problem);
    } else {
        ok = csvPoints(text, points, problem);
    }
    if (ok) ok = set(std::move(points), problem);
    if (!ok) why = path + ": " + problem;
    return ok;
}

// points_ and the tables are replaced only after every check has passed, so a failed set leaves
// any earlier route in place. Longitudes up to ±360 are accepted.
bool routeLine::set(std::vector<routePoint> points, std::string &why) {
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (std::fabs(points[i].lat) > 90 || std::fabs(points[i].lon) > 360) {
            why = "point " + std::to_string(i + 1) + " is no position on Earth";
            return false;
        }
    }
    // A point repeated at once (a double click in a chart program) makes no segment.
    points.erase(std::unique(points.begin(), points.end(),
                             [](const routePoint &a, const routePoint &b) {
                                 return a.lat == b.lat && a.lon == b.lon;
                             }),
                 points.end());
    if (points.size() < 2) {
        why = points.empty() ? "no route points" : "a route needs at least two distinct points";
        return false;
    }
    points_ = std::move(points);
    starts_.clear();
    lengths_.clear();
    azimuths_.clear();
    double kp = 0;
    // starts_ holds the KP at each segment's start. Segments of 1000 m and 2500 m give starts of 0
    // and 1000, with 3500 m in all.
    for (std::size_t i = 0; i + 1 < points_.size(); ++i) {
        double s12 = 0, azi1 = 0, azi2 = 0;
        wgs84().Inverse(points_[i].lat, points_[i].lon, points_[i + 1].lat, points_[i + 1].lon, s12,
                        azi1, azi2);
        starts_.push_back(kp);
        lengths_.push_back(s12);
        azimuths_.push_back(azi1);
        kp += s12;
    }
    return true;
}

// The foot of the perpendicular from the position on the segment's geodesic, found by stepping
// along it by the position's along-track distance from the current foot until the step
// vanishes: each step is exact on a sphere and converges in a few on the ellipsoid for the
// distances off a route that matter. The foot is kept within the segment.
routeLine::nearest routeLine::onSegment(std::size_t i, double lat, double lon) const {
    // The line starts at the segment's first point along its starting azimuth. DISTANCE_IN lets
    // Position take a distance along the line.
    GeographicLib::GeodesicLine line =
        wgs84().Line(points_[i].lat, points_[i].lon, azimuths_[i],
                     GeographicLib::Geodesic::LATITUDE | GeographicLib::Geodesic::LONGITUDE |
                         GeographicLib::Geodesic::AZIMUTH | GeographicLib::Geodesic::DISTANCE_IN);
    double length = lengths_[i];
    double s = 0, distance = 0, side = 0;
    for (int step = 0; step < 50; ++step) {
        double flat = 0, flon = 0, fazi = 0;
        line.Position(s, flat, flon, fazi);
        double d = 0, azi1 = 0, azi2 = 0;
        wgs84().Inverse(flat, flon, lat, lon, d, azi1, azi2);
        // The bearing to the position, measured from the line's direction at the foot, splits into
        // an along-track part (cos) and a side (sin). With a foot heading 90° and the position due
        // south, the angle is 90°, so sin is 1: right of the route is positive.
        double angle = (azi1 - fazi) * M_PI / 180;
        distance = d;
        side = std::sin(angle);
        double move = d * std::cos(angle);
        // A position beyond either end keeps the foot at that end, so distance is then measured to
        // the end point.
        double next = std::clamp(s + move, 0.0, length);
        // The search stops when a step is under 10 µm, or after 50 steps.
        if (std::fabs(next - s) < 1e-5) break;
        s = next;
    }
    return {s, distance, side};
}

// Segments are compared by unsigned distance, and on a tie the earlier segment is kept. With no
// segments the result is {0, 0}.
routePosition routeLine::locate(double lat, double lon) const {
    routePosition best{0, 0};
    double bestDistance = INFINITY;
    for (std::size_t i = 0; i < lengths_.size(); ++i) {
        nearest n = onSegment(i, lat, lon);
        if (n.distance < bestDistance) {
            bestDistance = n.distance;
            // KP is the segment's start plus the foot's distance along it. The cross-track
            // distance is negative left of the route.
            best = {starts_[i] + n.along, n.side < 0 ? -n.distance : n.distance};
        }
    }
    return best;
}

}  // namespace navcast
