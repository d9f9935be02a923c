// navdisplay started with --record: the history is filled from the day files navlog keeps,
// written here through navlog's own recorder, so that a restarted display shows the dive so far
// and no more of it than its history window holds.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "displayTestKit.h"
#include "logTestKit.h"

namespace {

using namespace displayTest;
using json = nlohmann::json;

std::int64_t nowMicros() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Three hours of a dive, a row a minute, each half a minute off the minute so that none lies
// on the edge of the display's hour; the vehicle's depth says how many minutes ago it was.
std::vector<navlog::navRow> threeHours(std::int64_t now) {
    std::vector<navlog::navRow> rows;
    for (int minutesAgo = 179; minutesAgo >= 0; --minutesAgo) {
        std::int64_t received = now - (minutesAgo * 60 + 30) * std::int64_t{1000000};
        logTest::fixValues fix;
        fix.host = received / 1000000;
        fix.shipTime = fix.host;
        fix.shipLat = 36.7 + minutesAgo * 0.001;
        fix.shipLon = -122.0;
        fix.rovTime = static_cast<double>(fix.host);
        fix.rovLat = 36.7;
        fix.rovLon = -122.0 + minutesAgo * 0.001;
        fix.depth = minutesAgo;
        rows.push_back(logTest::rowFor(received, fix));
    }
    return rows;
}

void putNavlogOnPath(const std::string &path) {
    std::string navlogDir = std::string(NAVLOG_PATH).substr(0, std::string(NAVLOG_PATH).rfind('/'));
    setenv("PATH", (navlogDir + ":" + path).c_str(), 1);
}

TEST(NavdisplayRecord, AStartingDisplayShowsTheLastHourOfTheRecord) {
    logTest::tempFolder record;
    logTest::writeRows(record.path(), threeHours(nowMicros()));
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    putNavlogOnPath(path);
    // No server: what the page shows is what came from the record.
    auto display = startDisplay({"--record", record.path(), "--history", "3600"});
    auto reply = httpGet("/api/history");
    ASSERT_TRUE(reply);
    json history = json::parse(reply->body);
    const json &samples = history["samples"];
    ASSERT_EQ(samples.size(), 60u) << history.dump();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        double minutesAgo = 59.0 - static_cast<double>(i);
        EXPECT_EQ(samples[i]["ROV.KELTO.DEPTH"], minutesAgo) << i;
        EXPECT_NEAR(samples[i]["SHIP.GPS.LAT"].get<double>(), 36.7 + minutesAgo * 0.001, 1e-6);
        EXPECT_NEAR(samples[i]["ROV.POSITION.LON"].get<double>(), -122.0 + minutesAgo * 0.001,
                    1e-6);
    }
    EXPECT_EQ(samples.back()["seq"], history["newest"]);

    // A shorter window takes only what it holds: the last ten minutes.
    display.reset();
    display = startDisplay({"--record", record.path(), "--history", "600"});
    history = json::parse(httpGet("/api/history")->body);
    ASSERT_EQ(history["samples"].size(), 10u) << history.dump();
    EXPECT_EQ(history["samples"].front()["ROV.KELTO.DEPTH"], 9.0);
    setenv("PATH", path.c_str(), 1);
}

TEST(NavdisplayRecord, WithoutTheRecordsReaderTheDisplayStillRunsAndSaysWhy) {
    logTest::tempFolder record;
    logTest::writeRows(record.path(), threeHours(nowMicros()));
    setenv("PATH", "/usr/bin:/bin", 1);
    auto display = startDisplay({"--record", record.path()});
    json history = json::parse(httpGet("/api/history")->body);
    EXPECT_EQ(history["samples"].size(), 0u);
    display->signal(SIGTERM);
    display->waitExit(5000ms);
    EXPECT_NE(display->err().find("navlog"), std::string::npos) << display->err();
}

}  // namespace
