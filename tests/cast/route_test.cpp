// KP and DCC along a bent route of about 50 km, against positions and distances that
// GeographicLib's own GeodSolve works out; and route files that are no route.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "cast/routeLine.h"
#include "castTestKit.h"

namespace {

struct solved {
    double lat, lon, azi, s;
};

// GeodSolve's direct problem: from (lat, lon) along azimuth azi for s metres.
solved direct(double lat, double lon, double azi, double s) {
    char input[160];
    std::snprintf(input, sizeof input, "%.12f %.12f %.12f %.6f\n", lat, lon, azi, s);
    std::istringstream out(castTest::runWithInput("GeodSolve -p 12", input));
    solved r{};
    out >> r.lat >> r.lon >> r.azi;
    r.s = s;
    return r;
}

// GeodSolve's inverse problem: the distance and the azimuth at the start.
solved inverse(double lat1, double lon1, double lat2, double lon2) {
    char input[160];
    std::snprintf(input, sizeof input, "%.12f %.12f %.12f %.12f\n", lat1, lon1, lat2, lon2);
    std::istringstream out(castTest::runWithInput("GeodSolve -i -p 12", input));
    solved r{};
    double azi2 = 0;
    out >> r.azi >> azi2 >> r.s;
    return r;
}

TEST(RouteLine, KpAndDccOfABentRouteMatchGeodSolveToATenthOfAMetre) {
    std::vector<navcast::routePoint> points = {
        {-22.0, -17.9}, {-22.1, -17.95}, {-22.12, -18.1}, {-22.3, -18.12}, {-22.25, -18.3}};
    std::vector<double> starts;
    double kp = 0;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        starts.push_back(kp);
        kp += inverse(points[i].lat, points[i].lon, points[i + 1].lat, points[i + 1].lon).s;
    }
    ASSERT_GT(kp, 45000);
    navcast::routeLine route;
    std::string why;
    ASSERT_TRUE(route.set(points, why)) << why;
    EXPECT_NEAR(route.length(), kp, 0.01);

    // On each segment, a known distance along it, then off it at right angles, to the right
    // (positive DCC) and to the left: that foot is the nearest point of the route.
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        solved leg = inverse(points[i].lat, points[i].lon, points[i + 1].lat, points[i + 1].lon);
        for (double fraction : {0.25, 0.6}) {
            solved foot = direct(points[i].lat, points[i].lon, leg.azi, leg.s * fraction);
            for (double off : {850.0, -320.0, 0.0}) {
                solved at = direct(foot.lat, foot.lon, foot.azi + 90, off);
                navcast::routePosition p = route.locate(at.lat, at.lon);
                SCOPED_TRACE("segment " + std::to_string(i) + " fraction " +
                             std::to_string(fraction) + " off " + std::to_string(off));
                EXPECT_NEAR(p.kp, starts[i] + leg.s * fraction, 0.1);
                EXPECT_NEAR(p.dcc, off, 0.1);
            }
        }
    }
    // Beyond the first point: measured from it.
    solved before =
        direct(points[0].lat, points[0].lon,
               inverse(points[0].lat, points[0].lon, points[1].lat, points[1].lon).azi, -500);
    navcast::routePosition p = route.locate(before.lat, before.lon);
    EXPECT_NEAR(p.kp, 0, 0.1);
    EXPECT_NEAR(std::fabs(p.dcc), 500, 0.1);
}

TEST(RouteLine, GpxRoutesTracksAndCsvAreRead) {
    struct fileCase {
        const char *name, *text;
        std::size_t points;
    };
    std::vector<fileCase> cases = {
        {"route.gpx",
         "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\"><rte><rtept lat=\"-22.0\" lon=\"-17.9\">"
         "<name>A</name></rtept><rtept lon='-17.95' lat='-22.1'/><rtept lat=\"-22.12\" "
         "lon=\"-18.1\"></rtept></rte></gpx>\n",
         3},
        {"track.gpx",
         "<gpx><trk><trkseg><trkpt lat=\"1\" lon=\"2\"/><trkpt lat=\"1.1\" lon=\"2\"/></trkseg>"
         "</trk></gpx>",
         2},
        {"route.csv", "lat,lon\n# pipeline A\n-22.0,-17.9\n\n-22.1,-17.95,KP 12\r\n", 2},
    };
    for (const auto &c : cases) {
        std::string path = std::string("/tmp/castRoute-") + c.name;
        FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(c.text, f);
        std::fclose(f);
        navcast::routeLine route;
        std::string why;
        EXPECT_TRUE(route.load(path, why)) << c.name << ": " << why;
        EXPECT_EQ(route.size(), c.points) << c.name;
        std::remove(path.c_str());
    }
}

}  // namespace
