// A survey route (a pipeline, a cable) and where a position stands along it: KP, the distance
// along the route from its first point, and DCC, the signed distance off it, positive to the
// right looking along the route. Geodesics on the WGS-84 ellipsoid (GeographicLib).
#pragma once

#include <string>
#include <vector>

namespace navcast {

struct routePoint {
    double lat, lon;
};

struct routePosition {
    double kp;   // metres along the route from its first point
    double dcc;  // metres off it, positive to the right of its direction
};

class routeLine {
  public:
    // Reads a GPX file's route points (or, without any, its track points) or a CSV of
    // "latitude,longitude" lines (blank lines, '#' comments and one header line allowed).
    // False with a reason for a file that cannot be read, is malformed, or holds fewer than two
    // points.
    bool load(const std::string &path, std::string &why);
    bool set(std::vector<routePoint> points, std::string &why);

    // The nearest point of the route: its KP, and the distance to it with the side. A position
    // beyond an end is measured from that end.
    routePosition locate(double lat, double lon) const;

    double length() const { return starts_.empty() ? 0 : starts_.back() + lengths_.back(); }
    std::size_t size() const { return points_.size(); }

  private:
    struct nearest {
        double along, distance, side;
    };
    nearest onSegment(std::size_t i, double lat, double lon) const;

    std::vector<routePoint> points_;
    std::vector<double> starts_;    // KP of each segment's first point
    std::vector<double> lengths_;   // each segment's length
    std::vector<double> azimuths_;  // each segment's azimuth at its first point
};

}  // namespace navcast
