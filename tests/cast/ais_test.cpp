// The AIS messages as gpsd's decoder reads them: identity, name, type and position within the
// resolution AIS carries.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "cast/aisEncoder.h"
#include "castTestKit.h"

namespace {

using navcast::aisPosition;

// Runs gpsdecode over the stream and parses each non-empty output line as JSON without exceptions,
// so a line that is not JSON becomes a discarded value and still counts toward the size checked
// below. When the output has no final newline, find returns npos, substr takes the rest, and start
// jumps to the end.
std::vector<nlohmann::json> decode(const std::string &stream) {
    std::vector<nlohmann::json> out;
    std::string text = castTest::runWithInput("gpsdecode -j", stream);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

TEST(AisEncoder, GpsdDecodesPositionReportsToTheVehicleWithinAisResolution) {
    // Order mmsi, lat, lon, speed, course, heading, second, as the checks below read them; the
    // fourth case's 150 knots is above the 102.2 cap.
    std::vector<aisPosition> cases = {
        {981000001, 36.75, -122.05, 2.0, 90.0, std::nullopt, 7},
        {981000001, -12.500123, -45.000321, 0.3, 359.94, 271.4, 59},
        {211234560, 89.999, 179.9999, std::nullopt, std::nullopt, std::nullopt, 60},
        {503000123, -0.0000017, 0.0000017, 150.0, 0.0, 0.0, 0},
    };
    std::string stream;
    for (const auto &p : cases) navcast::appendVdm(navcast::encodePosition(p), 0, stream);
    for (const auto &line : castTest::sentenceLines(stream)) {
        EXPECT_TRUE(castTest::checksumHolds(line)) << line;
        // sentenceLines strips CR LF, so 2 is added back before checking the 82-character NMEA
        // limit.
        EXPECT_LE(line.size() + 2, 82u) << line;
    }
    auto decoded = decode(stream);
    ASSERT_EQ(decoded.size(), cases.size()) << stream;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto &p = cases[i];
        const auto &d = decoded[i];
        SCOPED_TRACE(d.dump());
        EXPECT_EQ(d["type"], 1);
        EXPECT_EQ(d["mmsi"], p.mmsi);
        // A tenth of a thousandth of a minute, and gpsd's six decimals.
        EXPECT_NEAR(d["lat"].get<double>(), p.lat, 1.0 / 600000 / 2 + 1e-6);
        EXPECT_NEAR(d["lon"].get<double>(), p.lon, 1.0 / 600000 / 2 + 1e-6);
        // Speeds of 102.2 knots or more decode as "fast", and an absent speed decodes as the
        // string "nan".
        if (p.sog && *p.sog >= 102.2) {
            EXPECT_EQ(d["speed"], "fast");
        } else if (p.sog) {
            EXPECT_NEAR(d["speed"].get<double>(), std::min(*p.sog, 102.2), 0.051);
        } else {
            EXPECT_EQ(d["speed"].dump(), "\"nan\"");
        }
        if (p.cog) {
            // Course travels in tenths and wraps at 3600: 359.94 gives round(3599.4) = 3599, so
            // 359.9; an absent course reads 360.
            double cog = std::fmod(std::round(*p.cog * 10), 3600) / 10;
            EXPECT_NEAR(d["course"].get<double>(), cog, 1e-9);
        } else {
            EXPECT_EQ(d["course"].get<double>(), 360.0);
        }
        // Heading is whole degrees, 271.4 giving 271; an absent heading is 511.
        EXPECT_EQ(d["heading"], p.heading ? std::lround(*p.heading) % 360 : 511);
        EXPECT_EQ(d["second"], p.second);
    }
}

// Twenty letters fill the name field; each static report is split into two sentences carrying
// sequence id 3.
TEST(AisEncoder, GpsdDecodesTheStaticReportInTwoPartsWithNameAndDivingType) {
    std::string stream;
    for (std::string_view name : {"ROV", "HERCULES 2", "ABCDEFGHIJKLMNOPQRST"}) {
        navcast::appendVdm(navcast::encodeStatic({981000001, name, 33}), 3, stream);
    }
    auto lines = castTest::sentenceLines(stream);
    // Three reports of two sentences each.
    ASSERT_EQ(lines.size(), 6u);
    for (const auto &line : lines) {
        EXPECT_TRUE(castTest::checksumHolds(line)) << line;
        EXPECT_TRUE(line.starts_with("!AIVDM,2,")) << line;
        // "!AIVDM,2,n," is 11 characters, so the sequence id starts at offset 11.
        EXPECT_EQ(line.substr(11, 2), "3,") << line;  // one sequence number for both parts
    }
    auto decoded = decode(stream);
    ASSERT_EQ(decoded.size(), 3u) << stream;
    std::vector<std::string> names = {"ROV", "HERCULES 2", "ABCDEFGHIJKLMNOPQRST"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(decoded[i].dump());
        EXPECT_EQ(decoded[i]["type"], 5);
        EXPECT_EQ(decoded[i]["mmsi"], 981000001);
        EXPECT_EQ(decoded[i]["shipname"], names[i]);
        EXPECT_EQ(decoded[i]["shiptype"], 33);
    }
}

}  // namespace
