// What records become: each sentence once per new value of what it carries, nothing from stale
// data, a lost fix shown as lost, and the vehicle's reports stopping and coming back with a
// word each way.
#include <gtest/gtest.h>

#include "cast/castOptions.h"
#include "cast/caster.h"
#include "castTestKit.h"

namespace {

using castTest::recordValues;

struct fixture {
    std::vector<std::string> notices;
    navcast::overlayLine overlay;
    navcast::caster cast;
    std::string reply;

    explicit fixture(navcast::castSettings s = {})
        : cast((s.overlay = &overlay, s), [this](const std::string &n) { notices.push_back(n); }) {
        std::string why;
        overlay.parse("{lat:deg} {range:0} {bearing:0} {age}", why);
    }
    navcast::publication take(const recordValues &v) {
        reply = castTest::recordText(v);
        navproto::statusRecord record;
        std::string why;
        EXPECT_TRUE(navproto::parseRecord(reply, record, why)) << why << ": " << reply;
        navcast::publication p;
        cast.take(record, p);
        return p;
    }
};

std::vector<std::string> types(const std::string &stream) {
    std::vector<std::string> out;
    for (const auto &line : castTest::sentenceLines(stream)) {
        EXPECT_TRUE(castTest::checksumHolds(line)) << line;
        out.push_back(line.substr(0, line.find(',')));
    }
    return out;
}

TEST(Caster, EachSentenceGoesOncePerNewValueOfWhatItCarries) {
    fixture f;
    recordValues v;
    auto first = f.take(v);
    EXPECT_EQ(types(first.ship),
              (std::vector<std::string>{"$GPGGA", "$GPRMC", "$GPVTG", "$GPHDT", "$GPZDA"}));
    EXPECT_EQ(types(first.ais), (std::vector<std::string>{"!AIVDM", "!AIVDM", "!AIVDM"}));
    EXPECT_EQ(types(first.targets), (std::vector<std::string>{"$GPTLL", "$GPTTM"}));
    EXPECT_NE(first.ship.find("$GPRMC,042640.00,A,1230.000000,S,04507.407420,W,10.10,,131225,,,D*"),
              std::string::npos)
        << first.ship;

    // Polled again before anything changed: nothing new but the overlay line.
    v.now += 1;
    auto again = f.take(v);
    EXPECT_TRUE(again.ship.empty() && again.ais.empty() && again.targets.empty()) << again.ship;
    EXPECT_FALSE(again.overlay.empty());

    // A new ZDA, its GGA not yet in: ZDA alone, the fix held back for a poll rather than sent
    // under the new time; the GGA's new position then goes out with it.
    v.shipTime += 1;
    v.now += 1;
    EXPECT_EQ(types(f.take(v).ship), (std::vector<std::string>{"$GPZDA"}));
    v.shipLat += 0.0001;
    auto paired = f.take(v).ship;
    // (and VTG: the ship's first metres give it a course)
    EXPECT_EQ(types(paired), (std::vector<std::string>{"$GPGGA", "$GPRMC", "$GPVTG"}));
    EXPECT_NE(paired.find("$GPGGA,042641.00,1229.994000,S,"), std::string::npos) << paired;
    // A ship that stands still: its fix a poll after its ZDA, under that ZDA's time.
    v.shipTime += 1;
    EXPECT_EQ(types(f.take(v).ship), (std::vector<std::string>{"$GPZDA"}));
    auto still = f.take(v).ship;
    EXPECT_EQ(types(still), (std::vector<std::string>{"$GPGGA", "$GPRMC"}));
    EXPECT_NE(still.find("$GPGGA,042642.00,1229.994000,S,"), std::string::npos) << still;
    // Time and position new in the same record: at once.
    v.shipTime += 1;
    v.shipLat += 0.0001;
    EXPECT_EQ(types(f.take(v).ship), (std::vector<std::string>{"$GPGGA", "$GPRMC", "$GPZDA"}));
    // A new heading alone: HDT alone.
    v.heading = 272;
    v.now += 1;
    EXPECT_EQ(types(f.take(v).ship), (std::vector<std::string>{"$GPHDT"}));
    // A new vehicle fix: one position report, with course and speed from the two fixes.
    v.vehicleTime = v.now;
    v.vehicleLat -= 0.0001;
    auto moved = f.take(v);
    ASSERT_EQ(types(moved.ais), (std::vector<std::string>{"!AIVDM"}));
    // 11.06 m due south in 3 s.
    EXPECT_NE(moved.targets.find(",7.17,180.0,T,,,N,ROV,T,,042643.00,A*"), std::string::npos)
        << moved.targets;
    EXPECT_TRUE(f.notices.empty());
}

TEST(Caster, ALostFixIsSentAsLostNeverAsTheOldPosition) {
    fixture f;
    recordValues v;
    f.take(v);
    v.quality = 0;
    v.shipTime += 1;
    v.now += 1;
    auto lost = f.take(v);
    EXPECT_NE(lost.ship.find("$GPRMC,042641.00,V,,,,,,,131225,,,N*"), std::string::npos)
        << lost.ship;
    EXPECT_NE(lost.ship.find("$GPGGA,042641.00,,,,,0,,"), std::string::npos) << lost.ship;
    EXPECT_EQ(lost.ship.find("1230.000000"), std::string::npos) << lost.ship;
    // No ship position: no range to the target either.
    EXPECT_EQ(lost.targets.find("TTM"), std::string::npos);
}

TEST(Caster, StaleDataStopTheirSentencesSaidOnceEachWay) {
    struct staleCase {
        const char *what;
        long long shipAge, vehicleAge;  // seconds the data are behind the host clock
        bool shipOut, vehicleOut;
    };
    std::vector<staleCase> cases = {
        {"both fresh", 5, 0, true, true},  // an age equal to --max-age is fresh
        {"ship old", 6, 0, false, true},
        {"vehicle old", 0, 40, true, false},
        {"ship ahead", -3, 0, false, true},  // beyond the clock tolerance of 2 s
        {"ship ahead within tolerance", -2, 0, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fixture f;
        recordValues v;
        v.shipTime = v.now - c.shipAge;
        v.vehicleTime = v.now - c.vehicleAge;
        auto p = f.take(v);
        EXPECT_EQ(!p.ship.empty(), c.shipOut);
        EXPECT_EQ(!p.ais.empty(), c.vehicleOut);
        EXPECT_EQ(!p.targets.empty(), c.vehicleOut);
        EXPECT_EQ(f.notices.size(), (c.shipOut ? 0u : 1u) + (c.vehicleOut ? 0u : 1u));
    }

    // The vehicle goes quiet, stays quiet, and comes back.
    fixture f;
    recordValues v;
    f.take(v);
    for (int s = 1; s <= 10; ++s) {
        v.now += 1;
        v.shipTime += 1;
        auto p = f.take(v);
        EXPECT_TRUE(p.ais.empty() && p.targets.empty()) << s;
        EXPECT_EQ(p.overlay.find("---") != std::string::npos, s > 5) << p.overlay;
    }
    ASSERT_EQ(f.notices.size(), 1u);
    EXPECT_NE(f.notices[0].find("vehicle data are stale (its last fix is 6 s old"),
              std::string::npos)
        << f.notices[0];
    std::string current;
    f.cast.appendCurrent(navcast::aisStream | navcast::targetStream, current);
    EXPECT_TRUE(current.empty()) << current;
    v.vehicleTime = v.now;
    auto back = f.take(v);
    // Its name first, then where it is.
    EXPECT_EQ(types(back.ais).size(), 3u);
    ASSERT_EQ(f.notices.size(), 2u);
    EXPECT_NE(f.notices[1].find("vehicle data are fresh again"), std::string::npos);
}

TEST(Caster, ANewClientGetsTheLatestSentencesAndTheVehicleName) {
    fixture f;
    recordValues v;
    f.take(v);
    v.now += 1;
    f.take(v);
    std::string current;
    f.cast.appendCurrent(navcast::nmeaStreams, current);
    auto t = types(current);
    EXPECT_EQ(t, (std::vector<std::string>{"$GPGGA", "$GPRMC", "$GPVTG", "$GPHDT", "$GPZDA",
                                           "!AIVDM", "!AIVDM", "!AIVDM", "$GPTLL", "$GPTTM"}));
}

TEST(Overlay, FieldsFormatsAndMistakes) {
    navcast::overlayValues v;
    v.utc = 1765600000;
    v.vehicleLat = -12.500123;
    v.vehicleLon = -45.000321;
    v.depth = 850.25;
    v.kp = 12345.6;
    v.dcc = -3.21;
    struct row {
        const char *templ, *line;
    };
    for (const row &r : std::vector<row>{
             {"{utc} {date}", "04:26:40 2025-12-13"},
             {"{lat} {lon}", "12 30.0074S 45 00.0193W"},
             {"{lat:deg} {lon:dms}", "-12.500123 45 00 01.16W"},
             {"KP {kp} DCC {dcc:2} D {depth:0} H {heading} {{x}}",
              "KP 12.346 DCC -3.21 D 850 H --- {x}"},
         }) {
        navcast::overlayLine o;
        std::string why;
        ASSERT_TRUE(o.parse(r.templ, why)) << why;
        std::string out;
        o.render(v, out);
        EXPECT_EQ(out, std::string(r.line) + "\r\n");
    }
    for (const char *bad : {"{nope}", "{lat:x}", "{depth:dm}", "{kp", "kp}"}) {
        navcast::overlayLine o;
        std::string why;
        EXPECT_FALSE(o.parse(bad, why)) << bad;
        EXPECT_FALSE(why.empty());
    }
}

}  // namespace
