// The small pieces of text the record lives by: times on the command line, day names, and the
// manifest's digest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/utcText.h"
#include "log/logOptions.h"
#include "log/sha256.h"
#include "logTestKit.h"

namespace {

using namespace logTest;

TEST(LogText, TimesOnTheCommandLine) {
    struct timeCase {
        const char *text;
        bool endOfDay;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"2026-03-05", false, utcMicros(2026, 3, 5)},
        {"2026-03-05", true, utcMicros(2026, 3, 6)},  // a whole day as the end: all of it
        {"2026-12-31", true, utcMicros(2027, 1, 1)},
        {"2026-03-05T23:59:59.9Z", false, utcMicros(2026, 3, 5, 23, 59, 59.9)},
        {"2026-03-05T10:00:00", true, utcMicros(2026, 3, 5, 10)},  // a time is exact either way
        {"2026-03-05T10:00:00.123456Z", false, utcMicros(2026, 3, 5, 10, 0, 0.123456)},
        {"2026-02-30", false, std::nullopt},
        {"2026-03-05T25:00:00Z", false, std::nullopt},
        {"2026-03-05 10:00:00", false, std::nullopt},
        {"2026-03-05T10:00:00+02:00", false, std::nullopt},  // UTC only, said with Z or nothing
        {"yesterday", false, std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(parseTimeArg(c.text, c.endOfDay), c.expected) << c.text;
}

TEST(LogText, DayNamesAndTimesAreUtc) {
    EXPECT_EQ(navlog::dayOf(utcMicros(2026, 3, 5, 23, 59, 59.999999)), "2026-03-05");
    EXPECT_EQ(navlog::dayOf(utcMicros(2026, 3, 6)), "2026-03-06");
    EXPECT_EQ(navlog::isoMicros(utcMicros(2026, 3, 5, 1, 2, 3.000004)),
              "2026-03-05T01:02:03.000004Z");
    EXPECT_EQ(navlog::dayStart("2024-02-29"), utcMicros(2024, 2, 29));
    EXPECT_FALSE(navlog::dayStart("2023-02-29"));
}

// The same text in every tool: what the exports, the report and the day names share.
TEST(LogText, UtcTextReadsBackWhatItWrites) {
    std::int64_t t = utcMicros(2026, 12, 31, 23, 59, 59.999999);
    EXPECT_EQ(utc::isoMicros(t), "2026-12-31T23:59:59.999999Z");
    EXPECT_EQ(utc::parseIso(utc::isoMicros(t)), t);
    EXPECT_EQ(utc::isoMillis(1772712000.9996), "2026-03-05T12:00:01.000Z");  // rounds over
    EXPECT_EQ(utc::isoSeconds(1772712000), "2026-03-05T12:00:00Z");
    EXPECT_EQ(utc::dayName(t), "2026-12-31");
    EXPECT_EQ(utc::dayName(-1), "1969-12-31");  // a microsecond before the epoch
    EXPECT_EQ(utc::secondOf(-1), -1);
    EXPECT_EQ(utc::dayStart("2026-12-31"), utcMicros(2026, 12, 31));
    EXPECT_FALSE(utc::dayStart("2026-12-3x"));
    EXPECT_FALSE(utc::parseIso("2026-03-05T1:00:00Z"));
}

// Run again under zones far from UTC, with half-hour and three-quarter-hour offsets: a slip to
// local time anywhere in the record's text shows there and not in UTC.
TEST(LogText, TheZoneAskedForIsInForce) {
    const char *zone = std::getenv("TZ");
    if (zone == nullptr || std::string_view(zone).empty() || std::string_view(zone) == "UTC")
        GTEST_SKIP() << "running in UTC";
    std::time_t t = utcMicros(2026, 3, 5, 12) / 1000000;
    std::tm local{}, utcTime{};
    localtime_r(&t, &local);
    gmtime_r(&t, &utcTime);
    EXPECT_NE(local.tm_hour * 60 + local.tm_min, utcTime.tm_hour * 60 + utcTime.tm_min)
        << "TZ=" << zone << " is not installed: the run is in UTC after all";
}

TEST(LogText, Sha256MatchesKnownDigests) {
    struct digestCase {
        std::string text;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits in the first block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(navlog::sha256Text(c.text), c.digest) << c.text.size() << " bytes";
}

}  // namespace
