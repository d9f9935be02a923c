// navdisplay started with --record: the history is filled from the day files navlog keeps,
// written here through navlog's own recorder, so that a restarted display shows the dive so far
// and no more of it than its history window holds.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "displayTestKit.h"
#include "logTestKit.h"
#include "records.h"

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

// What the display says on standard error until it says `text`, or the time is up.
std::string saysUntil(e2e::process &display, const std::string &text,
                      std::chrono::seconds limit = 10s) {
    std::string said;
    auto end = std::chrono::steady_clock::now() + limit;
    while (said.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
        said += display.err();
    }
    return said;
}

// A copy of the build's navdisplay in a folder of its own, with what the test puts beside it.
std::string displayIn(const std::string &folder) {
    std::string copy = folder + "/navdisplay";
    std::filesystem::copy_file(displayPath(), copy);
    return copy;
}

// The build tree's navlog is found from the build tree's navdisplay, with no navlog on the PATH.
TEST(NavdisplayRecord, AStartingDisplayShowsTheLastHourOfTheRecord) {
    logTest::tempFolder record;
    logTest::writeRows(record.path(), threeHours(nowMicros()));
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", "/usr/bin:/bin", 1);
    // No server: what the page shows is what came from the record, once it is read.
    auto display = startDisplay({"--record", record.path(), "--history", "3600"});
    {
        std::string said = saysUntil(*display, "60 samples");
        ASSERT_NE(said.find("60 samples"), std::string::npos) << said;
    }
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
    {
        std::string said = saysUntil(*display, "10 samples");
        ASSERT_NE(said.find("10 samples"), std::string::npos) << said;
    }
    history = json::parse(httpGet("/api/history")->body);
    ASSERT_EQ(history["samples"].size(), 10u) << history.dump();
    EXPECT_EQ(history["samples"].front()["ROV.KELTO.DEPTH"], 9.0);
    setenv("PATH", path.c_str(), 1);
}

// A record with nothing in the window (the last dive ended hours ago) is an empty history, not
// a record that could not be read.
TEST(NavdisplayRecord, NothingRecordedInTheWindowIsAnEmptyHistory) {
    logTest::tempFolder record;
    logTest::writeRows(record.path(), threeHours(nowMicros() - 4 * 3600 * std::int64_t{1000000}));
    auto display = startDisplay({"--record", record.path(), "--history", "600"});
    std::string said = saysUntil(*display, "samples");
    EXPECT_NE(said.find("0 samples"), std::string::npos) << said;
    EXPECT_EQ(said.find("could not read"), std::string::npos) << said;
}

TEST(NavdisplayRecord, WithoutTheRecordsReaderTheDisplayStillRunsAndSaysWhy) {
    logTest::tempFolder record;
    logTest::writeRows(record.path(), threeHours(nowMicros()));
    logTest::tempFolder installed;
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", "/usr/bin:/bin", 1);
    auto display = startDisplay({"--record", record.path()}, displayIn(installed.path()));
    std::string said = saysUntil(*display, "navlog");
    EXPECT_NE(said.find("navlog"), std::string::npos) << said;
    json history = json::parse(httpGet("/api/history")->body);
    EXPECT_EQ(history["samples"].size(), 0u);
    display->signal(SIGTERM);
    EXPECT_EQ(display->waitExit(5000ms), 0);
    setenv("PATH", path.c_str(), 1);
}

// A record's reader that never finishes (a folder on a hung network share) holds nothing up: the
// page is served and the server polled meanwhile, and a stop ends the display as it always does.
TEST(NavdisplayRecord, AReaderThatHangsHoldsUpNeitherThePageNorAStop) {
    logTest::tempFolder record;
    logTest::tempFolder installed;
    std::string program = displayIn(installed.path());
    {
        std::ofstream navlog(installed.path() + "/navlog");
        navlog << "#!/bin/sh\n"
                  "echo RECEIVED.UTC,LOGHOST.SYSTEM.UTC,SHIP.GPS.TIME,SHIP.GPS.LAT,SHIP.GPS.LON,"
                  "SHIP.GYRO.DEGREES,ROV.POSITION.LAT.UTC,ROV.POSITION.LAT,ROV.POSITION.LON,"
                  "ROV.KELTO.DEPTH\n"
                  "exec sleep 600\n";
    }
    std::filesystem::permissions(installed.path() + "/navlog", std::filesystem::perms::owner_all);
    displayTest::scriptedServer server(8080);
    server.answerWith(displayTest::liveRecord);
    auto display = startDisplay({"--record", record.path(), "--interval", "0.2"}, program);
    auto latest = waitForLatest([](const json &j) { return showsHostTime(j, 1709626026); }, 5s);
    EXPECT_TRUE(showsHostTime(latest, 1709626026)) << latest.dump();
    display->signal(SIGTERM);
    EXPECT_EQ(display->waitExit(2000ms), 0) << display->err();
}

}  // namespace
