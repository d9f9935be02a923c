// The display's reading of the record's CSV export: the history channels by name wherever they
// stand, blanks as missing values, rows thinned to the display's interval, and text that is
// not that export refused with the reason.
#include "recordedHistory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using display::sampleValues;

// The history channels in an order of their own, between others, as an export would have them.
const std::string header =
    "RECEIVED.UTC,ROV.KELTO.DEPTH,OTHER,ROV.POSITION.LON,ROV.POSITION.LAT,ROV.POSITION.LAT.UTC,"
    "SHIP.GYRO.DEGREES,SHIP.GPS.LON,SHIP.GPS.LAT,SHIP.GPS.TIME,LOGHOST.SYSTEM.UTC\n";

std::string row(const std::string &received, const std::string &depth) {
    return received + "," + depth +
           ",\"a, b\",-122.5,36.5,1772710200.5,90,-122.25,36.25,1772710200,1772710201\n";
}

std::vector<sampleValues> read(const std::string &csv, double spacing, bool &ok, std::string &why) {
    std::vector<sampleValues> samples;
    ok = display::samplesFromExport(
        csv, spacing, [&](const sampleValues &v) { samples.push_back(v); }, why);
    return samples;
}

TEST(RecordedHistory, ChannelsAreTakenByNameAndBlanksAreMissing) {
    bool ok = false;
    std::string why;
    auto samples = read(header + row("2026-03-05T11:30:00.000000Z", "812.5") +
                            row("2026-03-05T11:30:01.000000Z", ""),
                        1, ok, why);
    ASSERT_TRUE(ok) << why;
    ASSERT_EQ(samples.size(), 2u);
    // historyChannels' order: host time, ship time, lat, lon, gyro, vehicle time, lat, lon, depth.
    sampleValues expected = {1772710201,   1772710200, 36.25,  -122.25, 90,
                             1772710200.5, 36.5,       -122.5, 812.5};
    EXPECT_EQ(samples[0], expected);
    EXPECT_FALSE(samples[1][8].has_value());
}

TEST(RecordedHistory, RowsAreThinnedToTheDisplaysInterval) {
    std::string csv = header;
    for (int tenth = 0; tenth < 50; ++tenth) {  // five seconds at 10 rows a second
        char received[40];
        std::snprintf(received, sizeof received, "2026-03-05T11:30:0%d.%d00000Z", tenth / 10,
                      tenth % 10);
        csv += row(received, std::to_string(tenth));
    }
    bool ok = false;
    std::string why;
    auto samples = read(csv, 1, ok, why);
    ASSERT_TRUE(ok) << why;
    ASSERT_EQ(samples.size(), 5u);
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i][8], i * 10.0);
    EXPECT_EQ(read(csv, 0.1, ok, why).size(), 50u);

    // Newest first, as a record stored out of time order may have them: the same samples, the
    // first of each second's rows.
    std::string reversed = header;
    for (std::size_t end = csv.size() - 1; end > header.size();) {
        std::size_t start = csv.rfind('\n', end - 1) + 1;
        reversed += csv.substr(start, end + 1 - start);
        end = start - 1;
    }
    samples = read(reversed, 1, ok, why);
    ASSERT_TRUE(ok) << why;
    ASSERT_EQ(samples.size(), 5u);
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i][8], i * 10.0);
}

// The record's storage order is not always time order (a clock stepped back, a file set aside
// and read with the new one): every row counts, and the samples come out oldest first.
TEST(RecordedHistory, RowsInAnyOrderAreKeptAndComeOutInTimeOrder) {
    std::string csv = header;
    for (int second : {5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 12, 10, 11}) {
        char received[40];
        std::snprintf(received, sizeof received, "2026-03-05T11:30:%02d.000000Z", second);
        csv += row(received, std::to_string(second));
    }
    bool ok = false;
    std::string why;
    auto samples = read(csv, 1, ok, why);
    ASSERT_TRUE(ok) << why;
    ASSERT_EQ(samples.size(), 13u);
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i][8], i * 1.0) << i;
}

// However long the export, the reader keeps no more samples than the history holds: the newest.
TEST(RecordedHistory, TheReaderKeepsAtMostTheHistorysCapacity) {
    display::exportReader reader(1, 100);
    std::string why;
    ASSERT_TRUE(reader.takeLine(header.substr(0, header.size() - 1), why)) << why;
    for (int second = 3600 * 3 - 1; second >= 0; --second) {  // three hours, newest first
        char received[40];
        std::snprintf(received, sizeof received, "2026-03-05T%02d:%02d:%02d.000000Z",
                      10 + second / 3600, second / 60 % 60, second % 60);
        std::string line = row(received, std::to_string(second));
        ASSERT_TRUE(reader.takeLine(line.substr(0, line.size() - 1), why)) << why;
    }
    std::vector<sampleValues> samples;
    reader.emit([&](const sampleValues &v) { samples.push_back(v); });
    ASSERT_EQ(samples.size(), 100u);
    EXPECT_EQ(samples.front()[8], 3600.0 * 3 - 100);
    EXPECT_EQ(samples.back()[8], 3600.0 * 3 - 1);
}

TEST(RecordedHistory, TextThatIsNotTheExportIsRefusedWithTheReason) {
    struct refusal {
        std::string csv;
        std::string says;
    } cases[] = {
        {"", "RECEIVED.UTC"},
        {"time,lat,lon\n1,2,3\n", "RECEIVED.UTC"},
        {"RECEIVED.UTC,SHIP.GPS.LAT\n", "no LOGHOST.SYSTEM.UTC"},
        {header + "yesterday,1\n", "yesterday"},
        {header + "2026-03-05T11:30:00Z,1,2\n", "cannot be read"},
    };
    for (const auto &c : cases) {
        bool ok = true;
        std::string why;
        read(c.csv, 1, ok, why);
        EXPECT_FALSE(ok) << c.csv;
        EXPECT_NE(why.find(c.says), std::string::npos) << c.csv << " -> " << why;
    }
}

}  // namespace
