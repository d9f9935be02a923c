// The quality report on a crafted hour whose faults are known: a 20-minute outage, 300 seconds
// without a GPS fix, one fix thrown a kilometre off, the vehicle's fixes stopping for five
// minutes and one vehicle fix dated before the one before it.
#include <gtest/gtest.h>

#include "log/qualityReport.h"
#include "logTestKit.h"

namespace {

using namespace logTest;

struct craftedHour {
    tempFolder dir;
    std::int64_t start = utcMicros(2026, 3, 5, 0, 0, 0);

    craftedHour() {
        std::vector<navlog::navRow> rows;
        std::int64_t base = start / 1000000;
        for (int s = 0; s < 3600; ++s) {
            if (s >= 600 && s < 1800) continue;  // nothing answered for 20 minutes
            std::int64_t host = base + s;
            // The ship steams east at 2 m/s; the vehicle drifts north at 0.5 m/s.
            fixValues f{host,
                        host,
                        10,
                        20 + s * 2 / 109500.0,
                        1,
                        static_cast<double>(host),
                        10 + s * 0.5 / 111195.0,
                        20,
                        1000};
            if (s >= 100 && s < 400) f.quality = 0;  // no GPS fix
            if (s == 2000) f.shipLat += 0.01;        // one fix a kilometre north
            if (s >= 2500 && s < 2800) {             // the vehicle's fixes stop; the last one ages
                f.rovTime = static_cast<double>(base + 2499);
                f.rovLat = 10 + 2499 * 0.5 / 111195.0;
            }
            if (s == 3000) f.rovTime = static_cast<double>(base + 2995);
            rows.push_back(rowFor(start + s * 1000000LL + 500000, f));
        }
        writeRows(dir.path(), rows);
    }
};

TEST(Report, GradesAKnownHourAsTheArchivesWould) {
    craftedHour hour;
    navlog::reportRequest o;
    o.dir = hour.dir.path();
    o.range = {hour.start, hour.start + 3600 * 1000000LL};
    navlog::qualityReport r;
    std::string why;
    ASSERT_EQ(navlog::buildReport(o, r, why), navlog::rangeOutcome::done) << why;
    EXPECT_EQ(r.rows, 2400);

    struct expectation {
        const char *what;
        double value;
        double expected;
        navlog::grade got;
        navlog::grade wanted;
    };
    const navlog::sourceQuality &ship = r.ship, &rov = r.vehicle;
    const expectation table[] = {
        {"ship completeness", ship.completeness, 2400 / 36.0, ship.completenessGrade,
         navlog::grade::bad},
        {"ship longest gap", ship.longestGap, 1200, ship.longestGapGrade, navlog::grade::fair},
        {"ship bad quality", double(ship.badQuality), 300, ship.qualityGrade, navlog::grade::bad},
        // Off and back: two unreasonable speeds; the speed changes sharply on the way there and
        // once back on the track.
        {"ship speed", double(ship.tooFast), 2, ship.speedGrade, navlog::grade::good},
        {"ship acceleration", double(ship.tooSharp), 2, ship.accelerationGrade,
         navlog::grade::good},
        {"ship sequence", double(ship.outOfSequence), 0, ship.sequenceGrade, navlog::grade::good},
        // No new fix for 300 s: its last one, polled while fresh, counts once.
        {"vehicle completeness", rov.completeness, 2100 / 36.0, rov.completenessGrade,
         navlog::grade::bad},
        {"vehicle longest gap", rov.longestGap, 1200, rov.longestGapGrade, navlog::grade::fair},
        {"vehicle sequence", double(rov.outOfSequence), 1, rov.sequenceGrade, navlog::grade::good},
        {"vehicle speed", double(rov.tooFast), 0, rov.speedGrade, navlog::grade::good},
        {"vehicle quality", double(rov.badQuality), -1, rov.qualityGrade, navlog::grade::none},
    };
    for (const auto &row : table) {
        EXPECT_NEAR(row.value, row.expected, 1e-6) << row.what;
        EXPECT_EQ(row.got, row.wanted) << row.what << ": " << navlog::gradeName(row.got);
    }
    EXPECT_EQ(ship.gaps, 1);
    EXPECT_EQ(ship.longestGapFromUs, hour.start + 600 * 1000000LL);
    EXPECT_EQ(ship.overall, navlog::grade::bad);
    EXPECT_EQ(rov.overall, navlog::grade::bad);
}

TEST(Report, EveryThresholdMovesItsGrade) {
    craftedHour hour;
    navlog::reportRequest o;
    o.dir = hour.dir.path();
    o.range = {hour.start, hour.start + 3600 * 1000000LL};
    o.grades.completeBad = 50;       // 66.7 % is now fair
    o.grades.longestGapGood = 1500;  // 1200 s is now good
    o.rules.maxShipSpeed = 2000;     // the kilometre jump is now a reasonable speed
    o.rules.maxAcceleration = 5000;
    o.grades.shareBad = 20;  // 12.5 % bad quality is now fair
    navlog::qualityReport r;
    std::string why;
    ASSERT_EQ(navlog::buildReport(o, r, why), navlog::rangeOutcome::done) << why;
    EXPECT_EQ(r.ship.completenessGrade, navlog::grade::fair);
    EXPECT_EQ(r.ship.longestGapGrade, navlog::grade::good);
    EXPECT_EQ(r.ship.tooFast, 0);
    EXPECT_EQ(r.ship.tooSharp, 0);
    EXPECT_EQ(r.ship.qualityGrade, navlog::grade::fair);
    EXPECT_EQ(r.ship.overall, navlog::grade::fair);
}

TEST(Report, TextAndJsonNameTheGapAndTheGrades) {
    craftedHour hour;
    // Quoted: the build tree's path may have spaces in it.
    std::string base = std::string("'") + NAVLOG_PATH + "' report --dir " + hour.dir.path() +
                       " --from 2026-03-05T00:00:00Z --to 2026-03-05T01:00:00Z";
    std::string text = commandOutput(base);
    EXPECT_NE(text.find("ship: bad"), std::string::npos) << text;
    EXPECT_NE(text.find("longest gap            1200 s (1 gaps of 300 s or more)  fair\n"
                        "    from 2026-03-05T00:10:00.000000Z\n"),
              std::string::npos)
        << text;
    std::string json =
        commandOutput(base +
                      " --format json | python3 -c 'import json,sys\n"
                      "d = json.load(sys.stdin)\n"
                      "print(d[\"ship\"][\"longest_gap\"][\"seconds\"], "
                      "d[\"ship\"][\"longest_gap\"][\"from\"], "
                      "d[\"ship\"][\"bad_quality\"][\"grade\"], d[\"vehicle\"][\"bad_quality\"])'");
    EXPECT_EQ(json, "1200 2026-03-05T00:10:00.000000Z bad None\n");
}

TEST(Report, CountsTheFixesTheInstrumentMadeNotPollsOfAYoungFix) {
    // A GPS giving a fix every 8 s, polled every second: each poll sees a fix at most 7 s old,
    // young enough to be fresh, but seven seconds in eight have no fix.
    tempFolder dir;
    std::int64_t start = utcMicros(2026, 3, 5, 0, 0, 0);
    std::int64_t base = start / 1000000;
    std::vector<navlog::navRow> rows;
    for (int s = 0; s < 3600; ++s) {
        std::int64_t fix = base + s / 8 * 8;
        double lon = 20 + static_cast<double>(fix - base) * 1e-5;
        rows.push_back(rowFor(start + s * 1000000LL + 300000,
                              {base + s, fix, 10, lon, 1, static_cast<double>(fix), 10, lon, 50}));
    }
    writeRows(dir.path(), rows);
    // Three polls the server did not answer, as the recorder keeps them.
    commandOutput("sqlite3 " + navlog::dayFilePath(dir.path(), "2026-03-05") +
                  " \"INSERT INTO missed(polled_us, reason) VALUES (" +
                  std::to_string(start + 100) + ", 'timeout'), (" + std::to_string(start + 200) +
                  ", 'timeout'), (" + std::to_string(start + 300) + ", 'timeout')\"");
    auto report = [&](const std::string &to) {
        return commandOutput(std::string("'") + NAVLOG_PATH +
                             "' report --format json --gap 7 --dir " + dir.path() +
                             " --from 2026-03-05T00:00:00Z --to " + to +
                             " | python3 -c 'import json,sys\n"
                             "d = json.load(sys.stdin)\n"
                             "print(d[\"rows\"], d[\"missed_polls\"])\n"
                             "for k in [\"ship\", \"vehicle\"]:\n"
                             "    s = d[k]; c = s[\"completeness\"]; g = s[\"longest_gap\"]\n"
                             "    print(k, s[\"fixes\"], c[\"percent\"], c[\"grade\"], "
                             "g[\"seconds\"], g[\"gaps\"])'");
    };
    // Every break is exactly the 7 s of --gap, the range's end included: each one counts.
    EXPECT_EQ(report("2026-03-05T01:00:00Z"),
              "3600 3\n"
              "ship 450 12.5 bad 7 450\n"
              "vehicle 450 12.5 bad 7 450\n");
    // Ten minutes more of range with nothing in it: the longest gap runs to the range's end.
    EXPECT_EQ(report("2026-03-05T01:10:00Z"),
              "3600 3\n"
              "ship 450 10.714 bad 607 450\n"
              "vehicle 450 10.714 bad 607 450\n");
}

}  // namespace
