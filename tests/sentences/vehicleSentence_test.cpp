/*
 * Decodes $GPGGA text from a receive buffer into a rovData record with parseROVData, checking that
 * only the fields the sentence holds change and that the clock callback is read only when a time
 * is decoded. Each case starts from presetRov(), applies the changes it expects to a second preset
 * copy, and compares the two field by field. A scripted clock gives the parser one reading and
 * counts the reads. The cases cover full sentences, placing the fix on the day nearest the clock,
 * empty and missing fields, rejected prefixes and a zero byte inside the text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sentenceFixtures.h"
#include "sentences/navigation.h"
#include "testSupport.h"

namespace {

using fixtures::receiveBuffer;
using fixtures::scriptedClock;
using testSupport::presetRov;

void expectSameRov(const rovData &got, const rovData &want, const std::string &sentence) {
    SCOPED_TRACE(sentence);
    EXPECT_EQ(got.hour, want.hour);
    EXPECT_EQ(got.min, want.min);
    EXPECT_EQ(got.sec, want.sec);
    EXPECT_EQ(got.fixTime, want.fixTime);
    EXPECT_EQ(got.lat, want.lat);
    // EXPECT_EQ counts -0.0 and 0.0 as equal, so the sign is compared on its own; a zero
    // coordinate in the south or west must come out as -0.0.
    EXPECT_EQ(std::signbit(got.lat), std::signbit(want.lat));
    EXPECT_EQ(got.lon, want.lon);
    EXPECT_EQ(std::signbit(got.lon), std::signbit(want.lon));
    EXPECT_EQ(got.depth, want.depth);
}

// Parses into a copy of start and returns it, so any field the sentence leaves alone keeps start's
// value; the clock is scripted to give one reading.
rovData decode(const std::string &sentence, rovData start, std::int64_t clock) {
    scriptedClock::set({clock});
    receiveBuffer buf(sentence);
    parseROVData(buf.bytes, &start, scriptedClock::read);
    return start;
}

// 43205 seconds after june1, which places a time of day read from a sentence on June 1 unless it
// lies more than half a day away.
constexpr std::int64_t june1Noon = 1717243205;  // 2024-06-01 12:00:05 UTC
constexpr std::int64_t june1 = 1717200000;      // 2024-06-01 00:00:00 UTC
// The sentence form ddmm.mmmm converted to degrees: 3636.1234 is 36 degrees plus 36.1234 minutes.
constexpr double lat3636 = 36 + 36.1234 / 60.0;
constexpr double lon12152 = 121 + 52.1234 / 60.0;

struct rovCase {
    std::string sentence;
    // Gets a fresh presetRov() copy and sets only the fields this sentence should change.
    void (*expect)(rovData &);  // applied to the preset record
    bool readsClock;
};

void runRovCases(const std::vector<rovCase> &cases) {
    for (const auto &c : cases) {
        rovData want = presetRov();
        c.expect(want);
        expectSameRov(decode(c.sentence, presetRov(), june1Noon), want, c.sentence);
        // A sentence that yields a time reads the clock exactly once; a sentence with no time
        // read, or one that is rejected, must not read it at all.
        EXPECT_EQ(scriptedClock::count, c.readsClock ? 1u : 0u) << c.sentence;
    }
}

TEST(VehicleGga, DecodesACompleteSentence) {
    runRovCases({
        {"$GPGGA,123456.00,3636.1234,N,12152.1234,W,1,08,0.9,-250.3,M,-32.1,M,,*5C\r\n",
         [](rovData &r) {
             // 12*3600 + 34*60 + 56 = 45296 seconds, and 12:34:56 lies within half a day of the
             // 12:00:05 clock, so the fix stays on June 1.
             r.hour = 12, r.min = 34, r.sec = 56, r.fixTime = june1 + 45296.0;
             r.lat = lat3636, r.lon = -lon12152, r.depth = -250.3;
         },
         true},
        {"$GPGGA,123456.00,0000.0000,S,00000.0000,W,1,08,0.9,850.25,M,,M,,",
         [](rovData &r) {
             r.hour = 12, r.min = 34, r.sec = 56, r.fixTime = june1 + 45296.0;
             // Zero degrees with S and W must still give negative zeros, and the depth is read
             // even though the geoid field is empty.
             r.lat = -0.0, r.lon = -0.0, r.depth = 850.25;
         },
         true},
        {"$GPGGA,235959.99,3636.1234,S,12152.1234,E,1,08,0.9,12",
         [](rovData &r) {
             // 23:59:59 gives 86399 seconds; the .99 is not carried into fixTime. The sentence
             // ends at the depth, with no unit, geoid or checksum.
             r.hour = 23, r.min = 59, r.sec = 59, r.fixTime = june1 + 86399.0;
             r.lat = -lat3636, r.lon = lon12152, r.depth = 12.0;
         },
         true},
    });
}

TEST(VehicleGga, PlacesTheFixOnTheDayNearestTheClock) {
    struct Case {
        std::int64_t clock;
        std::string time;
        double fixTime;
    };
    const Case cases[] = {
        {june1Noon, "115959.00", 1717243199.0},
        {june1Noon, "120003.00", 1717243203.0},
        {1717286401, "235958.00", 1717286398.0},  // received at 00:00:01: three seconds old
        {1717286399, "000001.00", 1717286401.0},  // received at 23:59:59: two seconds ahead
        // Exactly half a day ahead of the clock or behind it, the fix stays today; one
        // second further and it moves to the nearer day.
        {june1, "120000", june1 + 43200.0},
        {june1, "120001", june1 + 43201.0 - 86400},
        {june1 + 1, "120000", june1 + 43200.0},
        {june1 + 43200, "000000", june1 + 0.0},
        {june1 + 43201, "000000", june1 + 86400.0},
        {june1 + 43200, "235959", june1 + 86399.0},
        {june1 - 1 + 86400, "000000", june1 + 86400.0},
        {june1, "990000", june1 + 99 * 3600.0 - 86400},  // moves at most one day
    };
    for (const auto &c : cases) {
        // The sentence carries only a time and a latitude, and starts from a zeroed record, so
        // fixTime alone is checked.
        rovData r = decode("$GPGGA," + c.time + ",3636.1234,N", rovData{}, c.clock);
        EXPECT_EQ(r.fixTime, c.fixTime) << c.time << " at " << c.clock;
    }
}

TEST(VehicleGga, EmptyFieldsShiftTheDepth) {
    // Fix, satellite, precision and depth fields are emptied in turn after this fixed head.
    const std::string head = "$GPGGA,123456.00,3636.1234,N,12152.1234,W";
    auto fix = [](rovData &r) {
        r.hour = 12, r.min = 34, r.sec = 56, r.fixTime = june1 + 45296.0;
        r.lat = lat3636, r.lon = -lon12152;
    };
    struct Case {
        std::string tail;
        bool depthSet;
    };
    const Case cases[] = {
        {",,,,-250.3,M,-32.1,M,,", true},     // reads the second M: 0
        {",1,08,,-250.3,M,-32.1,M,,", true},  // reads the altitude unit: 0
        {",1,08,0.9,,M,-32.1,M,,", true},     // reads the altitude unit: 0
        {",,,,-250.3", false},                // nothing left at the depth's position
    };
    for (const auto &c : cases) {
        rovData want = presetRov();
        fix(want);
        // When a unit letter lands at the depth's position, the depth becomes 0.0 instead of
        // keeping the preset value.
        if (c.depthSet) want.depth = 0.0;
        expectSameRov(decode(head + c.tail, presetRov(), june1Noon), want, c.tail);
    }
}

TEST(VehicleGga, EmptyTimeFieldReadsTheLatitudeAsTime) {
    // 3636.1234 read as a time gives hour 36 and minute 36; the seconds keep their value, and
    // every later field is read one position early.
    rovData want = presetRov();
    want.hour = 36, want.min = 36;
    // The 3 is the preset seconds, left in place. june1 + 131763 is 88558 seconds past the
    // 12:00:05 clock, more than half a day, so it moves back one day to june1 + 45363.
    want.fixTime = june1 + 36 * 3600.0 + 36 * 60 + 3 - 86400;  // nearest the clock: yesterday
    want.depth = 0.0;                                          // from the altitude unit M
    expectSameRov(decode("$GPGGA,,3636.1234,N,12152.1234,W,1,08,0.9,-250.3,M,-32.1,M,,",
                         presetRov(), june1Noon),
                  want, "empty time field");
}

TEST(VehicleGga, ASentenceCutShortUpdatesWhatItHolds) {
    auto time = [](rovData &r) {
        r.hour = 12, r.min = 34, r.sec = 56, r.fixTime = june1 + 45296.0;
    };
    runRovCases({
        {"$GPGGA", [](rovData &) {}, false},
        {"$GPGGA,", [](rovData &) {}, false},
        {"$GPGGA,1234", [](rovData &r) { r.hour = 12, r.min = 34, r.fixTime = june1 + 45243.0; },
         true},
        {"$GPGGA,123456", time, true},
        {"$GPGGA,123456,3636.1234",
         [](rovData &r) {
             r.hour = 12, r.min = 34, r.sec = 56, r.fixTime = june1 + 45296.0, r.lat = lat3636;
         },
         true},
        {"$GPGGA,123456,3636.1234,S",
         [](rovData &r) {
             r.hour = 12, r.min = 34, r.sec = 56, r.fixTime = june1 + 45296.0, r.lat = -lat3636;
         },
         true},
        {"$GPGGA,123456,3636.1234,S,12152.1234",
         [](rovData &r) {
             r.hour = 12, r.min = 34, r.sec = 56, r.fixTime = june1 + 45296.0;
             r.lat = -lat3636, r.lon = lon12152;
         },
         true},
        {"$GPGGA,123456,3636.1234,S,12152.1234,W,1,08,0.9",
         [](rovData &r) {
             r.hour = 12, r.min = 34, r.sec = 56, r.fixTime = june1 + 45296.0;
             r.lat = -lat3636, r.lon = -lon12152;
         },
         true},
        // Coordinates without both numbers are left alone, and so is their hemisphere.
        {"$GPGGA,123456,36,S,M,W,1,08,0.9,5",
         [](rovData &r) {
             // The depth is still read at its position although both coordinates were skipped.
             r.hour = 12, r.min = 34, r.sec = 56, r.fixTime = june1 + 45296.0, r.depth = 5.0;
         },
         true},
        {"$GPGGA,123456,3636.1234,N,12152.1234,W,1,08,0.9,1e999",
         [](rovData &r) {
             r.hour = 12, r.min = 34, r.sec = 56, r.fixTime = june1 + 45296.0;
             // A depth too large for a double is stored as HUGE_VAL rather than rejected.
             r.lat = lat3636, r.lon = -lon12152, r.depth = HUGE_VAL;
         },
         true},
    });
}

TEST(VehicleGga, OtherSentencesAreIgnoredWithoutReadingTheClock) {
    // Only text beginning exactly with "$GPGGA" is decoded: another talker, lower case, a shorter
    // tag or leading line-end bytes all leave the record and the clock untouched.
    runRovCases({
        {"", [](rovData &) {}, false},
        {",,,", [](rovData &) {}, false},
        {"$GPZDA,201530.00,04,07,2002,00,00*60", [](rovData &) {}, false},
        {"$GNGGA,123456.00,3636.1234,N,12152.1234,W,1,08,0.9,-250.3", [](rovData &) {}, false},
        {"$gpgga,123456.00,3636.1234,N", [](rovData &) {}, false},
        {"$GPGG,123456.00", [](rovData &) {}, false},
        {"\r\n$GPGGA,123456.00", [](rovData &) {}, false},
    });
}

TEST(VehicleGga, AZeroByteEndsTheText) {
    std::string sentence = "$GPGGA,123456,3636.1234,N";
    // std::string keeps the embedded zero byte, so the bytes after it reach the buffer but must
    // not be parsed: longitude and depth keep their preset values.
    sentence += '\0';
    sentence += ",12152.1234,W,1,08,0.9,-250.3";
    rovData want = presetRov();
    want.hour = 12, want.min = 34, want.sec = 56, want.fixTime = june1 + 45296.0,
    want.lat = lat3636;
    expectSameRov(decode(sentence, presetRov(), june1Noon), want, "zero byte");
}

}  // namespace
