// Log lines as the replayer reads them: skipping, time-stamp stripping and sentence times.
#include "replay/logLine.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// An empty sentence means readLogLine reports nothing for the line; an empty stamp means the
// sentence came without a leading time stamp.
struct lineCase {
    const char *line;
    std::optional<std::string> sentence;  // nothing: the line is skipped
    std::optional<double> stamp;
};

TEST(ReadLogLine, SkipsCommentsAndBlanksAndStripsTimeStamps) {
    const lineCase cases[] = {
        {"2014-08-01T00:00:00.814000Z $GPZDA,000000.70,01,08,2014,,*6F",
         "$GPZDA,000000.70,01,08,2014,,*6F", 1406851200.814},
        {"$GPHDT,218.83,T*05", "$GPHDT,218.83,T*05", std::nullopt},
        {"$GPHDT,218.83,T*05\r\n", "$GPHDT,218.83,T*05", std::nullopt},
        {"  $GPHDT,218.83,T*05  \n", "$GPHDT,218.83,T*05", std::nullopt},
        {"2014-08-01T00:00:00.814000Z \t$GPHDT,218.83,T*05\r", "$GPHDT,218.83,T*05",
         1406851200.814},
        {"2024-02-29T23:59:59Z $GPHDT,1,T", "$GPHDT,1,T", 1709251199.0},  // no fraction
        {"1969-12-31T23:59:59.5Z $GPHDT,1,T", "$GPHDT,1,T", -0.5},
        {"# captured 2014-08-01", std::nullopt, std::nullopt},
        {"  # indented comment", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {" \t\r\n", std::nullopt, std::nullopt},
        {"2014-08-01T00:00:00.814000Z ", std::nullopt, std::nullopt},  // a stamp alone
        {"2014-08-01T00:00:00.814000Z", std::nullopt, std::nullopt},
        // Not of the stamp's form: the line is sent as it is.
        {"2014-08-01 00:00:00 $GPHDT,1,T", "2014-08-01 00:00:00 $GPHDT,1,T", std::nullopt},
        {"2014-13-01T00:00:00Z $GPHDT,1,T", "2014-13-01T00:00:00Z $GPHDT,1,T", std::nullopt},
        {"2014-08-01T00:00:00.8Zulu $GPHDT", "2014-08-01T00:00:00.8Zulu $GPHDT", std::nullopt},
        {"2014-08-01T00:00 $GPHDT,1,T", "2014-08-01T00:00 $GPHDT,1,T", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        auto got = nmea::readLogLine(c.line);
        // The outcome must match before any field is compared, and a skipped line has nothing
        // further to check.
        ASSERT_EQ(got.has_value(), c.sentence.has_value());
        if (!got) continue;
        EXPECT_EQ(got->sentence, *c.sentence);
        ASSERT_EQ(got->stamp.has_value(), c.stamp.has_value());
        if (c.stamp) {
            // Stamps are epoch seconds as a double, so a stamp half a second before the epoch is
            // -0.5; the tolerance only absorbs binary rounding of fractions such as .814.
            EXPECT_NEAR(*got->stamp, *c.stamp, 1e-6);
        }
    }
}

// Seconds since midnight from the time field: "000319.67" is 3 × 60 + 19.67 = 199.67 and "235959"
// is 86399. GLL carries its time in the fifth field, the others right after the sentence name; a
// sentence with no time field, an empty or malformed time, or no leading "$" gives nothing.
TEST(SentenceTimeOfDay, ReadsTheTimeFieldOfTimedSentences) {
    struct timeCase {
        const char *sentence;
        std::optional<double> seconds;
    };
    const timeCase cases[] = {
        {"$GPZDA,000319.67,01,08,2014,,*62", 199.67},
        {"$GPGGA,235959,2200.511184,S,01756.708772,W,1,10,0.9,3.01,M,,M,,*4D", 86399},
        {"$GNGGA,120000.5,,,,,0,,,,M,,M,,", 43200.5},
        {"$GPRMC,081836,A,3751.65,S,14507.36,E,000.0,360.0,130998,011.3,E*62", 29916},
        {"$GPGLL,4916.45,N,12311.12,W,225444,A", 82484},
        {"$GPHDT,218.29,T*05", std::nullopt},
        {"$PSXN,20,1,0,0,0*3A", std::nullopt},
        {"$GPGGA,,,,,,0,,,,M,,M,,*66", std::nullopt},  // no fix, no time
        {"$GPZDA,25x000,01,08,2014", std::nullopt},
        {"GPZDA,000319.67,01,08,2014", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sentence);
        auto got = nmea::sentenceTimeOfDay(c.sentence);
        ASSERT_EQ(got.has_value(), c.seconds.has_value());
        if (got) {
            EXPECT_NEAR(*got, *c.seconds, 1e-9);
        }
    }
}

// Every line a reader gives for `input`, read from a file in memory, and how many it skipped.
struct readAll {
    std::vector<std::string> lines;
    // Lines the reader skipped as too long, taken from overlongLines once the reading is done.
    long long overlong = 0;
    bool endless = false;  // the reader gave up on a line that never ended
};

// The input goes into an anonymous in-memory file, rewound so the reader starts at its first byte
// as it would on a log on disk.
readAll readLines(const std::string &input) {
    int fd = memfd_create("lines", MFD_CLOEXEC);
    EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    lseek(fd, 0, SEEK_SET);
    nmea::lineReader reader(fd);
    readAll result;
    std::string_view line;
    // The call bound keeps a reader that never reports the end from hanging the test; only end and
    // error stop the loop, so reading goes on after an endless outcome.
    for (int calls = 0; calls < 10000; ++calls) {
        auto got = reader.next(line);
        if (got == nmea::lineReader::outcome::line) result.lines.emplace_back(line);
        if (got == nmea::lineReader::outcome::endless) result.endless = true;
        if (got == nmea::lineReader::outcome::end || got == nmea::lineReader::outcome::error) {
            break;
        }
    }
    result.overlong = reader.overlongLines();
    close(fd);
    return result;
}

// LF, CR LF and a lone CR each end a line, but CR CR ends two, so "a\r\n\nb\r\rc\n" yields two
// blank lines. A line of exactly maxLineBytes is kept and one byte more is skipped and counted;
// 300000 zeros with no line end count once, the two huge lines twice.
TEST(LineReader, EndsLinesAtLfCrLfOrALoneCrAndSkipsLinesNoDatagramCanCarry) {
    const std::string longest(nmea::maxLineBytes, 'x');
    const std::string tooLong(nmea::maxLineBytes + 1, 'y');
    const std::string huge(200000, 'z');  // longer than the reader's buffer
    struct readCase {
        const char *name;
        std::string input;
        std::vector<std::string> lines;
        long long overlong;
        bool endless = false;
    };
    const readCase cases[] = {
        {"LF", "a\nb\n", {"a", "b"}, 0},
        {"CR LF", "a\r\nb\r\n", {"a", "b"}, 0},
        {"a lone CR", "a\rb\rc", {"a", "b", "c"}, 0},
        {"mixed, with blank lines kept", "a\r\n\nb\r\rc\n", {"a", "", "b", "", "c"}, 0},
        {"no line end at the end", "a\nb", {"a", "b"}, 0},
        {"the longest line", longest + "\n", {longest}, 0},
        {"one byte too long", "a\n" + tooLong + "\nb\n", {"a", "b"}, 1},
        {"too long at the end, no line end", "a\n" + tooLong, {"a"}, 1},
        {"longer than the buffer", huge + "\r\n" + huge + "\nc\n", {"c"}, 2},
        {"nothing but zeros", std::string(300000, '\0'), {}, 1},
        // No log has such a line: the reader stops instead of reading on (from /dev/zero, for
        // ever), and what follows is not read.
        {"a line that runs past a MiB",
         std::string(nmea::endlessLineBytes + 1, 'z') + "\nc\n",
         {},
         0,
         true},
        {"a line just short of that",
         std::string(nmea::endlessLineBytes - 1, 'z') + "\nc\n",
         {"c"},
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        readAll got = readLines(c.input);
        EXPECT_EQ(got.lines, c.lines);
        EXPECT_EQ(got.overlong, c.overlong);
        EXPECT_EQ(got.endless, c.endless);
    }
}

// The time moves by the given seconds, ZDA's day, month and year roll with it, and the checksum is
// redone. A wrong checksum keeps its error: "*7E" stood one bit off the correct "*7F", and after
// the shift "*7B" stands as far off the correct "*7A".
TEST(ShiftSentenceTime, MovesTimesAndZdaDatesAndRecomputesTheChecksum) {
    struct shiftCase {
        const char *sentence;
        std::int64_t seconds;
        std::optional<std::string> shifted;  // nothing: no time to shift
    };
    const shiftCase cases[] = {
        {"$GPZDA,235959.70,31,12,2014,,*66", 1, "$GPZDA,000000.70,01,01,2015,,*67"},
        {"$GPZDA,000000.70,01,08,2014,,*6F", -1, "$GPZDA,235959.70,31,07,2014,,*62"},
        {"$GPZDA,000000.70,01,08,2014,,*6F", 389235723, "$GPZDA,010203.70,01,12,2026,,*65"},
        {"$GPGGA,000000.70,2200.112071,S,01756.360200,W,1,10,0.9,1.04,M,,M,,*41", -3600,
         "$GPGGA,230000.70,2200.112071,S,01756.360200,W,1,10,0.9,1.04,M,,M,,*40"},
        {"$GPGGA,123456,3636.1234,N,12152.1234,W,1,08,0.9,-250.3,M,,M,,", 60,
         "$GPGGA,123556,3636.1234,N,12152.1234,W,1,08,0.9,-250.3,M,,M,,"},
        {"$GPGLL,3636.1234,N,12152.1234,W,101010.00,A,A*7F", 5,
         "$GPGLL,3636.1234,N,12152.1234,W,101015.00,A,A*7A"},
        // A lower-case checksum is made right again; a wrong one stays wrong by as much, and
        // a malformed one is kept as it came.
        {"$GPGLL,3636.1234,N,12152.1234,W,101010.00,A,A*7f", 5,
         "$GPGLL,3636.1234,N,12152.1234,W,101015.00,A,A*7A"},
        {"$GPGLL,3636.1234,N,12152.1234,W,101010.00,A,A*7E", 5,
         "$GPGLL,3636.1234,N,12152.1234,W,101015.00,A,A*7B"},
        {"$GPGLL,3636.1234,N,12152.1234,W,101010.00,A,A*7", 5,
         "$GPGLL,3636.1234,N,12152.1234,W,101015.00,A,A*7"},
        // A leap second, 23:59:60, is the next midnight's second 0 as the clocks count.
        {"$GPZDA,235960.00,31,12,2016,,*69", 1, "$GPZDA,000001.00,01,01,2017,,*63"},
        {"$GPGGA,235960.50,2200.112071,S,01756.360200,W,1,10,0.9,1.04,M,,M,,*48", -60,
         "$GPGGA,235900.50,2200.112071,S,01756.360200,W,1,10,0.9,1.04,M,,M,,*4E"},
        {"$GPHDT,218.83,T*05", 60, std::nullopt},
        {"$GPGGA,,,,,,0,,,,M,,M,,*66", 60, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sentence);
        // Starting from "untouched" also checks that a false return leaves the output as it was.
        std::string out = "untouched";
        EXPECT_EQ(nmea::shiftSentenceTime(c.sentence, c.seconds, out), c.shifted.has_value());
        EXPECT_EQ(out, c.shifted.value_or("untouched"));
    }
}

}  // namespace
