// Exports read back by the programs that would use them: gpsbabel for GPX, Python's json and
// csv modules for GeoJSON and CSV. The record is a ship steaming east and a vehicle beneath it,
// with a break longer than the gap, a stretch where the ship's data go stale and a stretch
// without a GPS fix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <sys/wait.h>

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
            // The date-and-time sentence stops for 70 s while positions keep coming: the ship's
            // age is fresh for ten seconds more (all dated 249 s), stale after.
            bool silent = s >= 250 && s < 320;
            if (silent) f.shipTime = start / 1000000 + 249;
            bool noFix = s >= 330 && s < 340;
            if (noFix) f.quality = 0;
            // Polled twice a second: each fix is seen twice but exported once.
            rows.push_back(rowFor(start + s * 1000000LL + 100000, f));
            rows.push_back(rowFor(start + s * 1000000LL + 600000, f));
            // Positions that come while the time sentence is silent have no time of their own:
            // the ship's time of 249 s is one fix, not eleven.
            if (!silent && !noFix) ++shipFixes;
            ++vehicleFixes;
        }
        writeRows(dir.path(), rows);
    }

    std::string exportTo(const std::string &format) {
        std::string out = dir.path() + "/export." + format;
        // Quoted: the build tree's path may have spaces in it.
        std::string navlog = "'";
        navlog += NAVLOG_PATH;
        commandOutput(navlog + "' export --dir " + dir.path() + " --format " + format +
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
    navlog::recordTracks tracks;
    std::string why;
    ASSERT_TRUE(navlog::loadTracks(record.dir.path(), {}, navlog::trackRules{}, tracks, why))
        << why;
    auto ship = navlog::mapFixes(tracks.ship);
    ASSERT_EQ(static_cast<int>(ship.size()), record.shipFixes);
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
    // The vehicle's depth and the ship's HDOP come along.
    EXPECT_EQ(csv.front(), "No,Latitude,Longitude,Altitude,HDOP,Date,Time");
    std::vector<navlog::trackFix> expected = ship;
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
              "ship MultiLineString [100, 50, 70] [-122.05, 36.75] 2026-03-05T10:00:00.000Z\n"
              "vehicle MultiLineString [100, 200] [-122.05, 36.7501, -900.0] "
              "2026-03-05T10:00:00.000Z\n");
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
    // Bad: the ten fixes without a GPS fix, and nothing else.
    int noFix = 0;
    for (std::size_t i = 3; i < table.size(); ++i) {
        if (!table[i].starts_with("#")) continue;
        EXPECT_NE(table[i].find("\t0\tNAN\t"), std::string::npos) << table[i];
        ++noFix;
    }
    EXPECT_EQ(noFix, 10);
}

}  // namespace

namespace {

struct runResult {
    int status = -1;
    std::string out;
};

// Standard output and exit status of a shell command, whatever the status.
runResult run(const std::string &command) {
    runResult r;
    std::FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
    int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string navlog(const std::string &arguments) {
    std::string command = "'";
    command += NAVLOG_PATH;
    return command + "' " + arguments;
}

// A GPS giving a fix a second, its time (ZDA) and its position (GGA) in two sentences that
// arrive apart, polled at a steady rate: what each poll sees.
struct apartSentences {
    double pollsPerSecond;
    double zdaAt, ggaAt;  // seconds into each second the two sentences arrive
};

constexpr int apartFixes = 80;

double apartLon(std::int64_t second) {
    return 20 + static_cast<double>(second % 1000) * 2e-5;
}

std::vector<navlog::navRow> apartRecord(const apartSentences &a, std::int64_t startSecond) {
    std::vector<navlog::navRow> rows;
    auto latest = [&](double t, double offset) {  // the last sentence arrived by time t
        return static_cast<std::int64_t>(std::floor(t - offset));
    };
    int polls = static_cast<int>(apartFixes * a.pollsPerSecond);
    for (int i = 0; i < polls; ++i) {
        double t = static_cast<double>(startSecond) + 1 + (i + 0.37) / a.pollsPerSecond;
        std::int64_t zda = latest(t, a.zdaAt), gga = latest(t, a.ggaAt);
        fixValues f{static_cast<std::int64_t>(std::floor(t)),
                    zda,
                    10,
                    apartLon(gga),
                    static_cast<int>(1 + gga % 2),
                    static_cast<double>(zda),
                    11,
                    20,
                    50};
        f.hdop = 0.5 + static_cast<double>(gga % 5) / 10;
        rows.push_back(rowFor(static_cast<std::int64_t>(t * 1e6), f));
    }
    return rows;
}

TEST(Export, SentencesArrivingApartGiveOnePointPerFixWithItsOwnPosition) {
    const apartSentences cases[] = {
        {10, 0.00, 0.15},  // the time first, the position 150 ms later
        {10, 0.15, 0.00},  // the position first
        {10, 0.40, 0.05}, {3, 0.00, 0.20}, {2, 0.60, 0.70}, {1, 0.10, 0.10},  // together
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.pollsPerSecond) + " polls/s, ZDA at " +
                     std::to_string(c.zdaAt) + ", GGA at " + std::to_string(c.ggaAt));
        tempFolder dir;
        std::int64_t start = utcMicros(2026, 3, 5, 10) / 1000000;
        auto rows = apartRecord(c, start);
        writeRows(dir.path(), rows);
        std::string gpx = dir.path() + "/ship.gpx";
        ASSERT_EQ(
            run(navlog("export --format gpx --dir " + dir.path() + " --output " + gpx)).status, 0);
        // Latitude, longitude and time of each point, as gpsbabel reads them.
        auto csv = lines(commandOutput(
            "gpsbabel -t -i gpx -f " + gpx +
            " -o unicsv,utc=0 -F - | tr -d '\\r' | python3 -c 'import csv,sys\n"
            "for r in csv.DictReader(sys.stdin): print(r[\"Latitude\"], r[\"Longitude\"], "
            "r[\"Time\"])'"));
        // Every point's position is the one its own time was sent with, and each time once.
        std::set<std::int64_t> seconds;
        for (const auto &line : csv) {
            double lat = 0, lon = 0;
            int hour = 0, minute = 0, second = 0;
            ASSERT_EQ(
                std::sscanf(line.c_str(), "%lf %lf %d:%d:%d", &lat, &lon, &hour, &minute, &second),
                5)
                << line;
            if (lat != 10) continue;  // the vehicle's track
            std::int64_t at = utcMicros(2026, 3, 5, hour, minute, second) / 1000000;
            EXPECT_TRUE(seconds.insert(at).second) << "twice: " << line;
            EXPECT_NEAR(lon, apartLon(at), 1e-7) << line;
        }
        // One point for each fix whose two sentences were both seen by a poll.
        double first = static_cast<double>(rows.front().receivedUs) / 1e6;
        double last = static_cast<double>(rows.back().receivedUs) / 1e6;
        auto seen = [&](std::int64_t second, double offset) {
            double from = static_cast<double>(second) + offset;
            return from <= last && from + 1 > first;
        };
        std::size_t fixes = 0;
        for (std::int64_t second = start - 2; second < start + apartFixes + 3; ++second)
            if (seen(second, c.zdaAt) && seen(second, c.ggaAt)) ++fixes;
        EXPECT_GE(fixes, static_cast<std::size_t>(apartFixes));
        EXPECT_EQ(seconds.size(), fixes);

        std::string report =
            commandOutput(navlog("report --format json --dir " + dir.path()) +
                          " | python3 -c 'import json,sys\n"
                          "d = json.load(sys.stdin)[\"ship\"]\n"
                          "print(d[\"grade\"], d[\"fixes\"], d[\"out_of_sequence\"][\"count\"], "
                          "d[\"unreasonable_speed\"][\"count\"])'");
        EXPECT_EQ(report, "good " + std::to_string(seconds.size()) + " 0 0\n");
    }
}

// A record with its own small faults, for what the files say beyond a position.
struct divingRecord {
    tempFolder dir;
    std::int64_t start = utcMicros(2026, 3, 5, 12, 0, 0);

    divingRecord() {
        std::vector<navlog::navRow> rows;
        for (int s = 0; s < 40; ++s) {
            std::int64_t host = start / 1000000 + s;
            fixValues f{host,           host,
                        -33.5,          151.25 + s * 1e-5,
                        s < 20 ? 2 : 1, static_cast<double>(host),
                        -33.5001,       151.25 + s * 1e-5,
                        100.0 + s};
            f.hdop = 1.25;
            if (s == 10) f.shipLat = 91;  // off the Earth: not a position
            if (s == 11) f.shipLon = -181;
            if (s == 12) f.rovLon = 200;
            if (s == 30) f.quality = 6;  // dead reckoning
            rows.push_back(rowFor(start + s * 1000000LL + 200000, f));
        }
        writeRows(dir.path(), rows);
    }
    std::string exportTo(const std::string &format) {
        std::string out = dir.path() + "/dive." + format;
        commandOutput(
            navlog("export --dir " + dir.path() + " --format " + format + " --output " + out));
        return out;
    }
};

TEST(Export, VehicleDepthAndShipFixQualityReadBackThroughGpsbabelAndGdal) {
    divingRecord record;
    std::string gpx = record.exportTo("gpx");
    // GDAL: the vehicle's points below the surface, the ship's with their fix and HDOP.
    std::string vehicle =
        commandOutput("ogrinfo -ro -q -sql \"SELECT ele FROM track_points WHERE track_fid = 1\" " +
                      gpx + " | grep -c 'ele (Real) = -1[0-3][0-9]'");
    EXPECT_EQ(vehicle, "39\n");  // 40 fixes less the one off the Earth
    std::string ship = commandOutput(
        "ogrinfo -ro -q -sql \"SELECT fix, hdop FROM track_points WHERE track_fid = 0\" " + gpx +
        " | grep -E '^ +(fix|hdop) ' | sort | uniq -c | sed 's/  */ /g'");
    EXPECT_EQ(ship,
              " 18 fix (String) = dgps\n"
              " 1 fix (String) = none\n"
              " 38 hdop (Real) = 1.25\n");
    // gpsbabel reads the depth as altitude.
    auto csv = lines(commandOutput("gpsbabel -t -i gpx -f " + gpx +
                                   " -o unicsv,utc=0 -F - | tr -d '\\r' | grep -- -33.5001"));
    ASSERT_EQ(csv.size(), 39u);
    EXPECT_NE(csv.front().find(",-100.0"), std::string::npos) << csv.front();

    std::string geojson = record.exportTo("geojson");
    std::string gdal =
        commandOutput("ogrinfo -ro -al " + geojson +
                      " | grep -oE 'MULTILINESTRING( Z)? \\(\\([-0-9., ]+' | cut -c1-52");
    EXPECT_EQ(gdal,
              "MULTILINESTRING ((151.25 -33.5,151.25001 -33.5,151.2\n"
              "MULTILINESTRING Z ((151.25 -33.5001 -100,151.25001 -\n");
}

TEST(Export, PositionsOffTheEarthAreLeftOutOfEveryFormat) {
    divingRecord record;
    std::string geojson = slurp(record.exportTo("geojson"));
    std::string gpx = slurp(record.exportTo("gpx"));
    std::string table = slurp(record.exportTo("r2r"));
    for (const std::string *text : {&geojson, &gpx, &table}) {
        EXPECT_EQ(text->find("91.0"), std::string::npos);
        EXPECT_EQ(text->find("181.0"), std::string::npos);
        EXPECT_EQ(text->find("200.0"), std::string::npos);
    }
}

TEST(Export, NothingToExportIsNotSuccess) {
    divingRecord record;
    std::string out = record.dir.path() + "/none.csv";
    struct statusCase {
        std::string arguments;
        int status;
    } cases[] = {
        {"--dir " + record.dir.path() + "/absent", 1},
        {"--dir " + record.dir.path() + " --from 2026-03-05T13:00:00Z --to 2026-03-05T12:00:00Z",
         2},
        {"--dir " + record.dir.path() + " --from 2026-03-06 --to 2026-03-07", 3},
        {"--dir " + record.dir.path() + " --from 2026-03-05T13:00:00Z --to 2026-03-05T14:00:00Z",
         3},
    };
    for (const auto &c : cases) {
        for (const std::string &line :
             {navlog("export --format csv --output " + out + " " + c.arguments),
              navlog("report " + c.arguments)}) {
            std::remove(out.c_str());
            runResult r = run(line + " 2>&1");
            EXPECT_EQ(r.status, c.status) << line << ": " << r.out;
            EXPECT_TRUE(r.out.starts_with("navlog: ")) << line << ": " << r.out;
            EXPECT_FALSE(std::ifstream(out).good()) << "wrote " << out << " for " << line;
        }
    }
}

TEST(Export, CsvHeaderNamesEachColumnForWhatItHolds) {
    tempFolder dir;
    std::int64_t start = utcMicros(2026, 3, 5, 10, 0, 0);
    std::int64_t host = start / 1000000;
    // Every value told apart from the others: the ages 3 and 7 s.
    fixValues f{host,    host - 3,  36.75, -122.05, 2, static_cast<double>(host - 7),
                36.7501, -122.0501, 1234.5};
    f.hdop = 1.75;
    writeRows(dir.path(), {rowFor(start + 250000, f)});
    std::string csv = dir.path() + "/all.csv";
    commandOutput(navlog("export --format csv --dir " + dir.path() + " --output " + csv));
    std::string summary = commandOutput(
        "python3 -c 'import csv,sys\n"
        "r = next(csv.DictReader(open(sys.argv[1])))\n"
        "for k in [\"RECEIVED.UTC\", \"LOGHOST.SYSTEM.UTC\", \"SHIP.GPS.TIME\", "
        "\"SHIP.GPS.LAT\", \"SHIP.GPS.LON\", \"SHIP.GPS.DIFFERENTIAL\", \"SHIP.GPS.HDOP\", "
        "\"ROV.POSITION.LAT.UTC\", \"ROV.POSITION.LAT\", \"ROV.POSITION.LON\", "
        "\"ROV.KELTO.DEPTH\", \"SHIP.GPS.TIME.AGE\", \"ROV.POSITION.LAT.UTC.AGE\"]: print(k, "
        "r[k])' " +
        csv);
    EXPECT_EQ(summary,
              "RECEIVED.UTC 2026-03-05T10:00:00.250000Z\n"
              "LOGHOST.SYSTEM.UTC " +
                  std::to_string(host) +
                  "\n"
                  "SHIP.GPS.TIME " +
                  std::to_string(host - 3) +
                  "\n"
                  "SHIP.GPS.LAT 36.75\n"
                  "SHIP.GPS.LON -122.05\n"
                  "SHIP.GPS.DIFFERENTIAL 2\n"
                  "SHIP.GPS.HDOP 1.75\n"
                  "ROV.POSITION.LAT.UTC " +
                  std::to_string(host - 7) +
                  ".0\n"
                  "ROV.POSITION.LAT 36.7501\n"
                  "ROV.POSITION.LON -122.0501\n"
                  "ROV.KELTO.DEPTH 1234.5\n"
                  "SHIP.GPS.TIME.AGE 3.0\n"
                  "ROV.POSITION.LAT.UTC.AGE 7.0\n");
}

TEST(Export, ARangeHoldsItsFirstMicrosecondAndNotItsLast) {
    tempFolder dir;
    std::int64_t at = utcMicros(2026, 3, 5, 10, 0, 0.25);
    std::int64_t host = at / 1000000;
    writeRows(dir.path(),
              {rowFor(at, {host, host, 10, 20, 1, static_cast<double>(host), 10, 20, 5})});
    struct rangeCase {
        const char *range;
        int status;
    } cases[] = {
        {"--from 2026-03-05T10:00:00.25Z --to 2026-03-05T10:00:01Z", 0},
        {"--from 2026-03-05T10:00:00.250001Z", 3},
        {"--from 2026-03-05T10:00:00Z --to 2026-03-05T10:00:00.25Z", 3},
    };
    for (const auto &c : cases) {
        runResult r =
            run(navlog("export --format csv --dir " + dir.path() + " " + c.range) + " 2>/dev/null");
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(lines(r.out).size(), c.status == 0 ? 2u : 0u) << c.range << ": " << r.out;
    }
}

TEST(Export, TableMarksDeadReckoningAndTheReportAgreesOnEveryBadFix) {
    tempFolder dir;
    std::int64_t start = utcMicros(2026, 3, 5, 10, 0, 0);
    std::int64_t base = start / 1000000;
    // 2 m/s east; after the fix at 4 s one comes dated 2 s, twenty metres back, then the fix
    // at 4 s again (dated the same as the last in sequence: out of sequence too); the fix at
    // 8 s is dead reckoning; the last speeds up at 2 m/s² in a second.
    std::vector<navlog::navRow> rows;
    const std::int64_t times[] = {0, 1, 2, 3, 4, 2, 4, 5, 6, 7, 8, 9, 10};
    for (std::int64_t t : times) {
        double lon = 20 + static_cast<double>(t) * 2 / 109500.0;
        std::int64_t received = static_cast<std::int64_t>(rows.size());
        if (received == 5) lon -= 20 / 109500.0;
        if (t == 10) lon += 2 / 109500.0;  // 4 m/s for the last second: too sharp a change
        fixValues f{base + received, base + t, 10, lon, t == 8 ? 6 : 1, 0, 0, 0, 0};
        rows.push_back(rowFor(start + received * 1000000 + 500000, f));
    }
    writeRows(dir.path(), rows);
    std::string file = dir.path() + "/nav.r2r";
    commandOutput(navlog("export --format r2r --dir " + dir.path() + " --output " + file));
    std::vector<std::string> bad;
    for (const auto &line : lines(slurp(file)))
        if (line.starts_with("#")) bad.push_back(line.substr(0, 25));
    EXPECT_EQ(bad,
              (std::vector<std::string>{"#2026-03-05T10:00:02.000Z", "#2026-03-05T10:00:04.000Z",
                                        "#2026-03-05T10:00:08.000Z", "#2026-03-05T10:00:10.000Z"}));
    std::string report =
        commandOutput(navlog("report --format json --dir " + dir.path()) +
                      " | python3 -c 'import json,sys\n"
                      "d = json.load(sys.stdin)[\"ship\"]\n"
                      "print(d[\"out_of_sequence\"][\"count\"], d[\"bad_quality\"][\"count\"], "
                      "d[\"unreasonable_acceleration\"][\"count\"])'");
    EXPECT_EQ(report, "2 1 1\n");
}

TEST(Export, ABreakOfExactlyTheGapKeepsTheSegment) {
    tempFolder dir;
    std::int64_t start = utcMicros(2026, 3, 5, 10, 0, 0);
    std::int64_t base = start / 1000000;
    std::vector<navlog::navRow> rows;
    // Fixes at 0 and 1, 61 (a break of exactly 60 s), then 122 (61 s).
    for (std::int64_t t : {0, 1, 61, 122}) {
        fixValues f{base + t, base + t,
                    10,       20 + static_cast<double>(t) * 1e-5,
                    1,        static_cast<double>(base + t),
                    10,       20 + static_cast<double>(t) * 1e-5,
                    5};
        rows.push_back(rowFor(start + t * 1000000, f));
    }
    writeRows(dir.path(), rows);
    std::string gpx = commandOutput(navlog("export --format gpx --gap 60 --dir " + dir.path()) +
                                    " | grep -c '<trkseg>'");
    EXPECT_EQ(gpx, "4\n");  // two a source
    std::string geojson = commandOutput(
        navlog("export --format geojson --gap 60 --dir " + dir.path()) +
        " | python3 -c 'import json,sys\n"
        "for f in json.load(sys.stdin)[\"features\"]: print(f[\"geometry\"][\"type\"], "
        "len(f[\"geometry\"][\"coordinates\"]))'");
    EXPECT_EQ(geojson, "MultiLineString 1\nMultiPoint 1\nMultiLineString 1\nMultiPoint 1\n");
}

TEST(Export, AFixDatedAheadOfTheHostClockIsKeptWithinTheTolerance) {
    tempFolder dir;
    std::int64_t start = utcMicros(2026, 3, 5, 10, 0, 0);
    std::int64_t base = start / 1000000;
    std::vector<navlog::navRow> rows;
    for (std::int64_t t = 0; t < 10; ++t) {  // the instrument's clock a second ahead
        double lon = 20 + static_cast<double>(t) * 1e-5;
        rows.push_back(rowFor(
            start + t * 1000000 + 500000,
            {base + t, base + t + 1, 10, lon, 1, static_cast<double>(base + t + 1), 11, lon, 5}));
    }
    writeRows(dir.path(), rows);
    struct toleranceCase {
        const char *option;
        const char *points;
    } cases[] = {{"", "20\n"}, {"--clock-tolerance 1", "20\n"}, {"--clock-tolerance 0.5", "0\n"}};
    for (const auto &c : cases) {
        EXPECT_EQ(run(navlog("export --format gpx --dir " + dir.path() + " " + c.option) +
                      " | grep -c '<trkpt'")
                      .out,
                  c.points)
            << c.option;
    }
}

}  // namespace
