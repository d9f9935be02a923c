// Exports read back by the programs that would use them: gpsbabel for GPX, Python's json and
// csv modules for GeoJSON and CSV. The record is a ship steaming east and a vehicle beneath it,
// with a break longer than the gap, a stretch where the ship's data go stale and a stretch
// without a GPS fix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "log/exportTracks.h"
#include "logTestKit.h"

namespace {

using namespace logTest;

constexpr double gapSeconds = 60;

struct craftedRecord {
    tempFolder dir;
    std::int64_t start = utcMicros(2026, 3, 5, 10, 0, 0);
    std::vector<navlog::navRow> rows;
    int shipFixes = 0;  // the fresh, distinct fixes with a GPS fix
    int vehicleFixes = 0;

    craftedRecord() {
        for (int s = 0; s < 400; ++s) {
            if (s >= 100 && s < 200) continue;  // the server was away: a break of 100 s
            std::int64_t host = start / 1000000 + s;
            fixValues f{host,     host,
                        36.75,    -122.05 + s * 1e-5,
                        1,        static_cast<double>(host),
                        36.7501,  -122.05 + s * 1e-5,
                        900.0 + s};
            // The date-and-time sentence stops for 70 s while positions keep coming: they are
            // fresh for ten seconds by the ship's age (all dated 249 s), stale after.
            bool silent = s >= 250 && s < 320;
            if (silent) f.shipTime = start / 1000000 + 249;
            bool noFix = s >= 330 && s < 340;
            if (noFix) f.quality = 0;
            // Polled twice a second: each fix is seen twice but exported once.
            rows.push_back(rowFor(start + s * 1000000LL + 100000, f));
            rows.push_back(rowFor(start + s * 1000000LL + 600000, f));
            if (!(silent && s >= 260) && !noFix) ++shipFixes;
            ++vehicleFixes;
        }
        writeRows(dir.path(), rows);
    }

    std::string exportTo(const std::string &format) {
        std::string out = dir.path() + "/export." + format;
        // Quoted: the build tree's path may have spaces in it.
        commandOutput("'" + std::string(NAVLOG_PATH) + "' export --dir " + dir.path() +
                      " --format " + format +
                      " --gap 60 --from 2026-03-05 --to 2026-03-05 --output " + out);
        return out;
    }
};

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Export, GpxReadsBackThroughGpsbabelWithEveryPointAndSegment) {
    craftedRecord record;
    navlog::trackSet tracks;
    std::string why;
    ASSERT_TRUE(navlog::loadTracks(record.dir.path(), {}, navlog::freshness{}, tracks, why)) << why;
    ASSERT_EQ(static_cast<int>(tracks.ship.size()), record.shipFixes);
    ASSERT_EQ(static_cast<int>(tracks.vehicle.size()), record.vehicleFixes);

    std::string gpx = record.exportTo("gpx");
    // The ship: the break at 100 s and the silent stretch each start a segment; the vehicle
    // only the break.
    std::string text = slurp(gpx);
    std::size_t shipEnd = text.find("</trk>");
    auto count = [](const std::string &s, const std::string &what) {
        std::size_t n = 0;
        for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(text.substr(0, shipEnd), "<trkseg>"), 3u);
    EXPECT_EQ(count(text.substr(shipEnd), "<trkseg>"), 2u);

    auto csv = lines(
        commandOutput("gpsbabel -t -i gpx -f " + gpx + " -o unicsv,utc=0 -F - | tr -d '\\r'"));
    ASSERT_FALSE(csv.empty());
    EXPECT_EQ(csv.front(), "No,Latitude,Longitude,Date,Time");
    std::vector<navlog::trackPoint> expected = tracks.ship;
    expected.insert(expected.end(), tracks.vehicle.begin(), tracks.vehicle.end());
    ASSERT_EQ(csv.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        double lat = 0, lon = 0;
        int no = 0;
        ASSERT_EQ(std::sscanf(csv[i + 1].c_str(), "%d,%lf,%lf", &no, &lat, &lon), 3) << csv[i + 1];
        EXPECT_NEAR(lat, expected[i].lat, 1e-6) << csv[i + 1];
        EXPECT_NEAR(lon, expected[i].lon, 1e-6) << csv[i + 1];
    }
    // The instrument's own time, not the time of receipt (which is 0.1 s later).
    EXPECT_NE(csv[1].find("2026/03/05,10:00:00"), std::string::npos) << csv[1];
}

TEST(Export, GeoJsonParsesWithALinePerSegmentAndTheTimesBesideIt) {
    craftedRecord record;
    std::string file = record.exportTo("geojson");
    std::string summary = commandOutput(
        "python3 -c 'import json,sys\n"
        "d = json.load(open(sys.argv[1]))\n"
        "assert d[\"type\"] == \"FeatureCollection\"\n"
        "for f in d[\"features\"]:\n"
        "    g = f[\"geometry\"]; t = f[\"properties\"][\"times\"]\n"
        "    assert [len(x) for x in g[\"coordinates\"]] == [len(x) for x in t]\n"
        "    print(f[\"properties\"][\"source\"], g[\"type\"], [len(x) for x in "
        "g[\"coordinates\"]],\n"
        "          g[\"coordinates\"][0][0], t[0][0])\n"
        "' " +
        file);
    EXPECT_EQ(summary,
              "ship MultiLineString [100, 60, 70] [-122.05, 36.75] 2026-03-05T10:00:00.000Z\n"
              "vehicle MultiLineString [100, 200] [-122.05, 36.7501] 2026-03-05T10:00:00.000Z\n");
}

TEST(Export, CsvReadsBackWithTheChannelNamesAndEveryRow) {
    craftedRecord record;
    std::string file = record.exportTo("csv");
    std::string summary = commandOutput(
        "python3 -c 'import csv,sys\n"
        "rows = list(csv.DictReader(open(sys.argv[1])))\n"
        "print(len(rows), rows[0][\"RECEIVED.UTC\"], rows[0][\"SHIP.GPS.LON\"], "
        "rows[0][\"ROV.PRESSURE\"] == \"\", rows[-1][\"ROV.KELTO.DEPTH\"], "
        "rows[0][\"LOGHOST.SYSTEM.CLOCKTIME.TIMESTRING\"], rows[0][\"SHIP.GPS.TIME.AGE\"])\n"
        "' " +
        file);
    EXPECT_EQ(
        summary,
        std::to_string(record.rows.size()) +
            " 2026-03-05T10:00:00.100000Z -122.05 True 1299.0 Thu Mar  5 10:00:00 2026 0.0\n");
}

TEST(Export, NavigationTableKeepsFixesWithoutAGpsFixCommentedOut) {
    craftedRecord record;
    auto table = lines(slurp(record.exportTo("r2r")));
    ASSERT_GE(table.size(), 4u);
    EXPECT_TRUE(table[0].starts_with("// iso_time\t")) << table[0];
    EXPECT_NE(table[1].find("nsv and antenna_alt are not in the record"), std::string::npos);
    EXPECT_TRUE(table[2].starts_with("// made ")) << table[2];
    ASSERT_EQ(table.size(), 3u + record.shipFixes + 10);
    // The first row has no speed yet; the second moved 1e-5 degrees of longitude in a second.
    EXPECT_EQ(table[3],
              "2026-03-05T10:00:00.000Z\t-122.050000\t36.750000\t1\tNAN\t0.9\tNAN\tNAN\tNAN");
    EXPECT_TRUE(table[4].ends_with("\t0.891\t90.0")) << table[4];
    // Bad: the ten fixes without a GPS fix, and the ten dated the same as the one before.
    int noFix = 0, sameTime = 0;
    for (std::size_t i = 3; i < table.size(); ++i) {
        if (!table[i].starts_with("#")) continue;
        if (table[i].find("\t0\tNAN\t") != std::string::npos) {
            ++noFix;
        } else {
            EXPECT_TRUE(table[i].starts_with("#2026-03-05T10:04:09.000Z\t")) << table[i];
            ++sameTime;
        }
    }
    EXPECT_EQ(noFix, 10);
    EXPECT_EQ(sameTime, 10);
}

TEST(Export, RecentTracksHoldOnlyTheLastHoursAcrossDays) {
    tempFolder dir;
    std::vector<navlog::navRow> rows;
    std::int64_t start = utcMicros(2026, 3, 5, 22, 0, 0);
    for (int minute = 0; minute < 180; ++minute) {  // 22:00 to 00:59, one fix a minute
        std::int64_t host = start / 1000000 + minute * 60;
        rows.push_back(
            rowFor(start + minute * 60000000LL,
                   {host, host, 10, 20 + minute * 1e-3, 1, static_cast<double>(host), 10, 20, 50}));
    }
    writeRows(dir.path(), rows);
    navlog::trackSet tracks;
    std::string why;
    std::int64_t now = utcMicros(2026, 3, 6, 1, 0, 0);
    ASSERT_TRUE(navlog::loadRecentTracks(dir.path(), 1.5, now, tracks, why)) << why;
    ASSERT_EQ(tracks.ship.size(), 90u);  // 23:30 to 00:59
    EXPECT_EQ(tracks.ship.front().receivedUs, utcMicros(2026, 3, 5, 23, 30, 0));
    EXPECT_EQ(tracks.ship.back().receivedUs, utcMicros(2026, 3, 6, 0, 59, 0));
    EXPECT_EQ(tracks.vehicle.size(), 90u);
}

}  // namespace
