/*
 * Drives parseShipNMEA over whole datagrams held in a zeroed receive buffer, starting each decode
 * from a preset or zeroed shipData record. The tests compare every field with an expected record,
 * so they catch writes that should not happen as well as missing ones. Fields are found by
 * position after empty fields are dropped, so the tables trace how a missing field shifts later
 * values into other slots. The ZDA tests check the returned sentence kind and that the decoder
 * never reads the scripted clock. They also check that the UTC conversion agrees with timegm and
 * daysFromCivil, gives -1 only where the date cannot be held, and does not depend on the TZ
 * setting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <ios>
#include <random>
#include <string>

#include "sentenceFixtures.h"
#include "sentences/navigation.h"
#include "sentences/utcCalendar.h"
#include "testSupport.h"

namespace {

using fixtures::receiveBuffer;
using fixtures::scriptedClock;
using testSupport::presetShip;

// Compares every shipData member the decoders touch, so a stray write to a field the sentence
// should not change fails too.
void expectSameShip(const shipData &got, const shipData &want, const std::string &sentence) {
    SCOPED_TRACE(sentence);
    EXPECT_EQ(got.zdaSec, want.zdaSec) << std::hexfloat << got.zdaSec;
    EXPECT_EQ(got.zdaDay, want.zdaDay);
    EXPECT_EQ(got.zdaMonth, want.zdaMonth);
    EXPECT_EQ(got.zdaYear, want.zdaYear);
    EXPECT_EQ(got.zdaHour, want.zdaHour);
    EXPECT_EQ(got.zdaMin, want.zdaMin);
    EXPECT_EQ(got.zdaTime, want.zdaTime);
    EXPECT_EQ(got.ggaHour, want.ggaHour);
    EXPECT_EQ(got.ggaMin, want.ggaMin);
    EXPECT_EQ(got.ggaSec, want.ggaSec);
    EXPECT_EQ(got.lat, want.lat);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bits are checked separately to catch a
    // hemisphere applied to a zero coordinate.
    EXPECT_EQ(std::signbit(got.lat), std::signbit(want.lat));
    EXPECT_EQ(got.lon, want.lon);
    EXPECT_EQ(std::signbit(got.lon), std::signbit(want.lon));
    EXPECT_EQ(got.numSats, want.numSats);
    EXPECT_EQ(got.qual, want.qual);
    EXPECT_EQ(got.alt, want.alt);
    EXPECT_EQ(got.aunits, want.aunits);
    EXPECT_EQ(got.hdop, want.hdop);
    EXPECT_EQ(got.cog, want.cog);
    EXPECT_EQ(got.sog, want.sog);
    EXPECT_EQ(got.heading, want.heading);
}

// The record is taken by value, decoded in place and returned, so each call starts from exactly
// the record passed in; the sentence kind is optional.
shipData decode(const std::string &sentence, shipData start, shipSentence *kind = nullptr) {
    // The copy keeps at most 1024 bytes and always leaves a zero byte after them, so the decoder
    // sees a terminated text like the one it receives.
    receiveBuffer buf(sentence);
    shipSentence decoded = parseShipNMEA(buf.bytes, &start);
    if (kind != nullptr) *kind = decoded;
    return start;
}

struct shipCase {
    std::string sentence;
    void (*expect)(shipData &);  // applied to the preset record: what the sentence changes
};

void runShipCases(const std::vector<shipCase> &cases) {
    // A single reading is enough; the clock must not be consulted by these sentences at all.
    scriptedClock::set({1000});
    for (const auto &c : cases) {
        shipData want = presetShip();
        // The expected record is the preset with only the changes the case names, so any other
        // difference fails.
        c.expect(want);
        shipSentence kind{};
        expectSameShip(decode(c.sentence, presetShip(), &kind), want, c.sentence);
        // Only a date and time is for the console.
        EXPECT_NE(kind, shipSentence::zda) << c.sentence;
    }
}

TEST(ShipGga, SetsTheFixFields) {
    runShipCases({
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47",
         [](shipData &s) {
             s.ggaHour = 12, s.ggaMin = 35, s.ggaSec = 19.0f;
             s.lat = 48 + 7.038 / 60.0, s.lon = 11 + 31.0 / 60.0;
             s.qual = 1, s.numSats = 8, s.hdop = 0.9, s.alt = 545.4f, s.aunits = 'M';
         }},
        {"$GPGGA,123519.87,3352.128,S,15112.558,W,1,08,0.9,545.4,M,46.9,M,,*47",
         [](shipData &s) {
             s.ggaHour = 12, s.ggaMin = 35, s.ggaSec = 19.0f;
             // S negates the latitude and W the longitude; 123519.87 still stores 19 whole
             // seconds.
             s.lat = -(33 + 52.128 / 60.0), s.lon = -(151 + 12.558 / 60.0);
             s.qual = 1, s.numSats = 8, s.hdop = 0.9, s.alt = 545.4f, s.aunits = 'M';
         }},
        {"$GPGGA,123519,3352.128,s,15112.558,w,1,08,0.9,545.4,M,46.9,M,,*47",
         [](shipData &s) {
             s.ggaHour = 12, s.ggaMin = 35, s.ggaSec = 19.0f;
             // Lower-case hemisphere letters are not recognised, so both coordinates stay
             // positive.
             s.lat = 33 + 52.128 / 60.0, s.lon = 151 + 12.558 / 60.0;
             s.qual = 1, s.numSats = 8, s.hdop = 0.9, s.alt = 545.4f, s.aunits = 'M';
         }},
        // A real capture from the Southern Ocean.
        {"$GPGGA,000000.70,2200.112071,S,01756.360200,W,1,10,0.9,1.04,M,,M,,*41",
         [](shipData &s) {
             // GGA keeps whole seconds, so 000000.70 gives 0.
             s.ggaHour = 0, s.ggaMin = 0, s.ggaSec = 0.0f;
             // "01756.360200" is read with three degree characters: 17 degrees plus 56.3602
             // minutes.
             s.lat = -(22 + 0.112071 / 60.0), s.lon = -(17 + 56.3602 / 60.0);
             s.qual = 1, s.numSats = 10, s.hdop = 0.9, s.alt = 1.04f, s.aunits = 'M';
         }},
        {"$GPGGA,123519,0000.000,S,00000.000,W,1,08,0.9,545.4,M,46.9,M,,*47",
         [](shipData &s) {
             s.ggaHour = 12, s.ggaMin = 35, s.ggaSec = 19.0f;
             // Zero coordinates still take the sign of S and W, giving -0.0 for both.
             s.lat = -0.0, s.lon = -0.0;
             s.qual = 1, s.numSats = 8, s.hdop = 0.9, s.alt = 545.4f, s.aunits = 'M';
         }},
    });
}

TEST(ShipGga, EmptyAndMissingFieldsShiftOrStop) {
    // In "$GPGGA,,,,,,0,,,,M,,M,,*66" the only fields are "0", "M", "M" and "*66": "0" lands in
    // the time slot and stores just the hour, and no coordinate reads.
    runShipCases({
        // The missing latitude hemisphere moves everything after it up one position; W is no
        // longitude, so the longitude stays and no hemisphere applies to it.
        {"$GPGGA,123519,4807.038,,01131.000,W,1,08,0.9,545.4,M,46.9,M,,*47",
         [](shipData &s) {
             s.ggaHour = 12, s.ggaMin = 35, s.ggaSec = 19.0f;
             s.lat = 48 + 7.038 / 60.0;
             // Traced: "01131.000" takes the hemisphere slot, "W" fails as a longitude, "1" takes
             // the second hemisphere slot, then "08" becomes quality, "0.9" the satellite count 0,
             // "545.4" the dilution, "M" the altitude 0 and "46.9" the units '4'.
             s.qual = 8, s.numSats = 0, s.hdop = 545.4, s.alt = 0.0f, s.aunits = '4';
         }},
        // A fix without position: neither coordinate field yields both numbers.
        {"$GPGGA,123519,,,,,0,00,,,M,,M,,*66",
         [](shipData &s) { s.ggaHour = 12, s.ggaMin = 35, s.ggaSec = 19.0f, s.qual = 0; }},
        // A receiver without a fix, as captured.
        {"$GPGGA,,,,,,0,,,,M,,M,,*66", [](shipData &s) { s.ggaHour = 0; }},
        // A stray hemisphere letter must not flip a coordinate this sentence did not set.
        {"$GPGGA,123519,M,S,48,W,1",
         [](shipData &s) { s.ggaHour = 12, s.ggaMin = 35, s.ggaSec = 19.0f, s.qual = 1; }},
        {"$GPGGA,123519,4807.038,N,01131.000,W",
         [](shipData &s) {
             s.ggaHour = 12, s.ggaMin = 35, s.ggaSec = 19.0f;
             // The sentence stops after the longitude hemisphere, so the fix fields after it keep
             // their preset values.
             s.lat = 48 + 7.038 / 60.0, s.lon = -(11 + 31.0 / 60.0);
         }},
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M*47",
         [](shipData &s) {
             s.ggaHour = 12, s.ggaMin = 35, s.ggaSec = 19.0f;
             s.lat = 48 + 7.038 / 60.0, s.lon = 11 + 31.0 / 60.0;
             // The units field "M*47" still gives 'M', since only its first character is read.
             s.qual = 1, s.numSats = 8, s.hdop = 0.9, s.alt = 545.4f, s.aunits = 'M';
         }},
        {"$GPGGA,1235", [](shipData &s) { s.ggaHour = 12, s.ggaMin = 35; }},
        {"$GPGGA", [](shipData &) {}},
        {"$GPGGA\r\n", [](shipData &) {}},
        {"$GPGGA2,123519", [](shipData &s) { s.ggaHour = 12, s.ggaMin = 35, s.ggaSec = 19.0f; }},
        // Two sentences in one datagram: the second one's fields become later positions.
        {"$GPGGA,123519,4807.038,N\r\n$GPHDT,90.0,T",
         [](shipData &s) {
             s.ggaHour = 12, s.ggaMin = 35, s.ggaSec = 19.0f;
             // The CR LF is no separator, so "N\r\n$GPHDT" is the latitude hemisphere and "90.0"
             // is read as a longitude: three degree characters take "90." whose number is 90, and
             // ".0" adds 0 minutes.
             s.lat = 48 + 7.038 / 60.0, s.lon = 90.0;
         }},
        // Numbers far beyond their types: an int saturates, a float overflows to infinity.
        {"$GPGGA,123519,4807.038,N,01131.000,E,99999999999,-99999999999,1e999,1e39,M",
         [](shipData &s) {
             s.ggaHour = 12, s.ggaMin = 35, s.ggaSec = 19.0f;
             s.lat = 48 + 7.038 / 60.0, s.lon = 11 + 31.0 / 60.0;
             // Quality and satellite count clamp to INT_MAX and INT_MIN rather than wrapping.
             s.qual = 2147483647, s.numSats = -2147483647 - 1;
             // The dilution is a double and overflows only at "1e999"; "1e39" already exceeds the
             // float altitude's range.
             s.hdop = HUGE_VAL, s.alt = HUGE_VALF, s.aunits = 'M';
         }},
    });
}

TEST(ShipVtg, ReadsCourseAndSpeedInKnots) {
    // When the course field is empty its "T" takes the course slot and reads as 0, and in these
    // cases the speed also reads as 0; a sentence ending after the magnetic fields leaves the
    // speed untouched.
    runShipCases({
        {"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48",
         [](shipData &s) { s.cog = 54.7f, s.sog = 5.5f; }},
        {"$GPVTG,054.7,T,,M,005.5,N,010.2,K*48", [](shipData &s) { s.cog = 54.7f, s.sog = 5.5f; }},
        {"$GPVTG,213.66,T,,M,9.4,N,,K,A*1E", [](shipData &s) { s.cog = 213.66f, s.sog = 9.4f; }},
        {"$GPVTG,100.3,T,,M,100.3,N", [](shipData &s) { s.cog = 100.3f, s.sog = 100.3f; }},
        {"$GPVTG,054.7", [](shipData &s) { s.cog = 54.7f; }},
        {"$GPVTG,054.7,T,034.4,M", [](shipData &s) { s.cog = 54.7f; }},
        {"$GPVTG,,T,,M,005.5,N", [](shipData &s) { s.cog = 0.0f, s.sog = 0.0f; }},
        {"$GPVTG,,T,,M,,N,,K,N*2C", [](shipData &s) { s.cog = 0.0f, s.sog = 0.0f; }},
    });
}

TEST(ShipHdt, ReadsTheHeadingAndNothingElse) {
    // Only the field right after the identifier is read, so "T*03" in that slot gives 0, and
    // fields of a second sentence in the same datagram are ignored.
    runShipCases({
        {"$GPHDT,274.07,T*03", [](shipData &s) { s.heading = 274.07; }},
        {"$GPHDT,,T*03", [](shipData &s) { s.heading = 0.0; }},
        {"$GPHDT,274.07*03", [](shipData &s) { s.heading = 274.07; }},
        {",,$GPHDT,90.0,T", [](shipData &s) { s.heading = 90.0; }},
        {"$GPHDT,274.07\r\n$GPVTG,1,T", [](shipData &s) { s.heading = 274.07; }},
        {"$GPHDT", [](shipData &) {}},
    });
}

TEST(ShipSentences, OthersChangeNothingAndPrintNothing) {
    // The identifier must match its six bytes exactly at the very start of the first field, so a
    // talker other than GP, lower case, a truncated identifier or leading space or CR LF all fall
    // through.
    runShipCases({
        {"", [](shipData &) {}},
        {",,,,", [](shipData &) {}},
        {"$PSXN,20,1,0,0,0*3A", [](shipData &) {}},
        {"$GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", [](shipData &) {}},
        {"$gpzda,201530.00,04,07,2002,00,00", [](shipData &) {}},
        {"$GPZD", [](shipData &) {}},
        {" $GPHDT,274.07,T", [](shipData &) {}},
        {"\r\n$GPHDT,274.07,T", [](shipData &) {}},
    });
}

TEST(ShipZda, ConvertsTheDateAsUtcAndPrintsItsLine) {
    struct Case {
        std::string sentence;
        int hour, min, day, month, year;
        float sec;
        std::int64_t time;
    };
    // The whole seconds feed the conversion, so 30.75 gives the same time as 30.00; a month or day
    // of 0 and a year before 1970 still convert, normalised the way timegm does.
    const Case cases[] = {
        {"$GPZDA,201530.00,04,07,2002,00,00*60", 20, 15, 4, 7, 2002, 30.0f, 1025813730},
        {"$GPZDA,201530.75,04,07,2002,00,00*60", 20, 15, 4, 7, 2002, 30.75f, 1025813730},
        {"$GPZDA,201530.00,04,00,2002,00,00", 20, 15, 4, 0, 2002, 30.0f, 1007496930},
        {"$GPZDA,000000.00,01,01,1960,00,00", 0, 0, 1, 1, 1960, 0.0f, -315619200},
        {"$GPZDA,000000.70,01,08,2014,,*6F", 0, 0, 1, 8, 2014, 0.7f, 1406851200},
        {"$GPZDA,193913.00,07,09,2018,00,00*63", 19, 39, 7, 9, 2018, 13.0f, 1536349153},
        {"$GPZDA,235959.99,31,12,2024", 23, 59, 31, 12, 2024, 59.99f, 1735689599},
        {"$GPZDA,000000,00,01,2024", 0, 0, 0, 1, 2024, 0.0f, 1703980800},
        // Seconds just short of 30 in more digits than a float holds stay in second 29.
        {"$GPZDA,201529.999999046325683593749,04,07,2002", 20, 15, 4, 7, 2002, 0x1.dffffep+4f,
         1025813729},
        {"$GPZDA,201529.999999,04,07,2002", 20, 15, 4, 7, 2002, 0x1.dffffep+4f, 1025813729},
        {"$GPZDA,201529.99999999,04,07,2002", 20, 15, 4, 7, 2002, 30.0f, 1025813730},
    };
    for (const auto &c : cases) {
        // The reading is far from every expected time, so a result taken from the clock instead of
        // the fields would show.
        scriptedClock::set({1709626026});
        shipData want = presetShip();
        want.zdaHour = c.hour, want.zdaMin = c.min, want.zdaSec = c.sec;
        want.zdaDay = c.day, want.zdaMonth = c.month, want.zdaYear = c.year;
        want.zdaTime = c.time;
        shipSentence kind{};
        expectSameShip(decode(c.sentence, presetShip(), &kind), want, c.sentence);
        // The decoder says what it decoded; the loop reads the clock and prints the line.
        EXPECT_EQ(kind, shipSentence::zda) << c.sentence;
        // A zero count proves the decoder itself never reads the clock, even for a ZDA sentence.
        EXPECT_EQ(scriptedClock::count, 0u);
    }
}

TEST(ShipZda, ConvertsWhatTheRecordHoldsWhenFieldsAreMissing) {
    // The identifier alone still converts, from the fields as they stand: on a zeroed record
    // that is day 0 of month 0 of year 0, which is 30 November of the year -1.
    shipData zeroed = decode("$GPZDA", shipData{});
    std::tm tm{};
    // Year 0 and month 0 expressed as struct tm offsets: tm_year counts from 1900 and tm_mon from
    // 0.
    tm.tm_year = -1900;
    tm.tm_mon = -1;
    tm.tm_mday = 0;
    EXPECT_EQ(zeroed.zdaTime, static_cast<std::int64_t>(timegm(&tm)));
    // The same instant from daysFromCivil confirms that day 0 of month 0 normalises to 30 November
    // of year -1.
    EXPECT_EQ(zeroed.zdaTime, daysFromCivil(-1, 11, 30) * 86400);
    EXPECT_EQ(zeroed.zdaYear, 0);
    EXPECT_EQ(zeroed.zdaMonth, 0);

    // An empty time field moves every later field up one position.
    shipData want = presetShip();
    // With the time field gone, "04" is read as the time and stores only the hour; "07" becomes
    // the day, "2002" the month and "00" the year.
    want.zdaHour = 4, want.zdaDay = 7, want.zdaMonth = 2002, want.zdaYear = 0;
    shipData s = decode("$GPZDA,,04,07,2002,00,00", presetShip());
    std::tm expected{};
    expected.tm_year = -1900;
    expected.tm_mon = 2001;
    expected.tm_mday = 7;
    expected.tm_hour = 4;
    expected.tm_min = want.zdaMin;
    expected.tm_sec = 1;
    // The minute comes from the preset record because the shifted time field never reached it;
    // month 2002 normalises across many years inside timegm.
    want.zdaTime = static_cast<std::int64_t>(timegm(&expected));
    expectSameShip(s, want, "empty time field");
}

TEST(ShipZda, GivesMinusOneOnlyWhereTheConversionCannotHoldTheDate) {
    struct Case {
        std::string sentence;
        std::int64_t time;
    };
    // Seconds like "1e10" are read into the float and overflow the int the conversion needs, while
    // year 2147483647 fits once 1900 is taken off, so only out-of-range inputs give -1.
    const Case cases[] = {
        {"$GPZDA,00001e10,01,01,2024", -1},  // seconds beyond an int
        {"$GPZDA,00001e99,01,01,2024", -1},  // infinite seconds
        {"$GPZDA,0000-1e10,01,01,2024", -1},
        {"$GPZDA,000000,01,24001,2147483647", -1},  // year beyond an int from 1900
        {"$GPZDA,000000,01,01,-2147483648", -1},
        {"$GPZDA,000000,01,01,2147483647", daysFromCivil(2147483647, 1, 1) * 86400},
        {"$GPZDA,000000,2147483647,01,2024", (daysFromCivil(2024, 1, 1) + 2147483646) * 86400},
        {"$GPZDA,00002147483520,01,01,1970", 2147483520},  // the largest float below 2^31
    };
    for (const auto &c : cases) {
        // A zeroed record keeps fields the sentence leaves out from influencing the result.
        shipData s = decode(c.sentence, shipData{});
        EXPECT_EQ(s.zdaTime, c.time) << c.sentence;
    }
}

// The conversion must agree with the C library's UTC conversion for any members it can hold,
// out-of-range ones included.
TEST(ShipZda, AgreesWithTimegmOverGeneratedDates) {
    std::mt19937 rng(42);
    // Months, days, hours, minutes and seconds go well outside their normal ranges so that
    // timegm's normalisation is compared, not just valid dates.
    std::uniform_int_distribution<int> year(1, 9999), month(-30, 40), day(-400, 400);
    std::uniform_int_distribution<int> hour(-9, 99), minute(-9, 99), second(-9, 99);
    for (int i = 0; i < 20000; ++i) {
        shipData s{};
        s.zdaYear = year(rng), s.zdaMonth = month(rng), s.zdaDay = day(rng);
        s.zdaHour = hour(rng), s.zdaMin = minute(rng);
        int sec = second(rng);
        char sentence[96];
        // The ".5" fraction must be dropped, so a seconds value of -3 written as "-3.5" converts
        // as -3, matching tm_sec.
        std::snprintf(sentence, sizeof sentence, "$GPZDA,%02d%02d%d.5,%d,%d,%d", s.zdaHour,
                      s.zdaMin, sec, s.zdaDay, s.zdaMonth, s.zdaYear);
        if (s.zdaHour < 0 || s.zdaMin < 0) continue;  // a sign takes a digit's place
        std::tm tm{};
        tm.tm_year = s.zdaYear - 1900;
        tm.tm_mon = s.zdaMonth - 1;
        tm.tm_mday = s.zdaDay;
        tm.tm_hour = s.zdaHour;
        tm.tm_min = s.zdaMin;
        tm.tm_sec = sec;
        // Known only on the C library's side; the decoder must reach the same value through its
        // own conversion.
        auto expected = static_cast<std::int64_t>(timegm(&tm));
        shipData got = decode(sentence, shipData{});
        ASSERT_EQ(got.zdaTime, expected) << sentence;
    }
}

// Changing TZ must not change the result, proving the conversion is UTC and not local time.
TEST(ShipZda, IgnoresTheHostTimeZone) {
    const char *old = std::getenv("TZ");
    // The previous value is copied because getenv's pointer may not survive the setenv calls
    // below.
    std::string saved = old ? old : "";
    for (const char *zone : {"Pacific/Kiritimati", "America/St_Johns", "UTC+11", "EST5EDT"}) {
        setenv("TZ", zone, 1);
        // tzset makes the C library reload TZ, so local-time routines really see each zone.
        tzset();
        shipData s = decode("$GPZDA,201530.00,04,07,2002,00,00*60", shipData{});
        EXPECT_EQ(s.zdaTime, 1025813730) << zone;
    }
    // Restores or removes TZ so later tests run under the original setting.
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(ShipSentences, AFullDatagramIsReadToItsLastByteAndNoFurther) {
    // 1024 bytes without a terminator: the heading field runs to the last received byte.
    std::string sentence = "$GPHDT," + std::string(1024 - 7 - 3, '0') + "123";
    ASSERT_EQ(sentence.size(), 1024u);
    // The buffer keeps only 1024 bytes, so the appended "999" is dropped and the spare zero byte
    // ends the field; leading zeros leave a heading of 123.
    shipData s = decode(sentence + "999", presetShip());
    EXPECT_EQ(s.heading, 123.0);
}

}  // namespace
