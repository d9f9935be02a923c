// The JSON the page reads: every record the server can send becomes numbers, strings and nulls
// under the channel names, and the latest and history answers carry what the page needs.
#include "recordJson.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "displayState.h"
#include "records.h"

namespace {

using displayTest::liveRecord;
using displayTest::recordWith;
using displayTest::zeroedRecord;
using json = nlohmann::ordered_json;

// Copies navproto::knownChannels() into a fixed array of strings, one name per channel index,
// which is the form recordToJson takes for naming its keys.
std::array<std::string, navproto::channelCount> knownNames() {
    std::array<std::string, navproto::channelCount> names;
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = navproto::knownChannels()[i];
    return names;
}

// A reply that fails to parse is reported as a test failure with the parser's reason, but the
// record is still returned so that the calling test goes on.
navproto::statusRecord parsed(const std::string &reply) {
    navproto::statusRecord record;
    std::string why;
    EXPECT_TRUE(navproto::parseRecord(reply, record, why)) << why;
    return record;
}

// /api/history's body as it goes out, in its three parts.
std::string historyBody(const display::displayState &state, std::uint64_t after) {
    // The reply is built the way it is sent: the head text, then each piece's bytes in order, then
    // the fixed tail. Tests compare this string, not the pieces.
    display::historyText history = state.historyAfter(after);
    std::string body = display::historyHead(history);
    for (const display::textPiece &piece : history.pieces) body += piece.bytes;
    return body + std::string(display::historyTail);
}

// Each row holds one reply and the keys whose dumped JSON text must match exactly; keys left out
// are not checked.
struct recordCase {
    const char *name;
    std::string record;
    std::vector<std::pair<std::string, std::string>> expected;  // key, value as JSON text
};

TEST(RecordJson, EveryValueBecomesANumberAStringOrNull) {
    // A one followed by 308 zeros is 1e308, just under the largest double, so it must stay a
    // number. The 400-zero value in the last case overflows and must become null.
    const std::string hugeDigits = std::string("1") + std::string(308, '0') + ".000000";
    // recordWith replaces fields by index, and the expectations show the mapping. Index 0 is
    // LOGHOST.SYSTEM.UTC, 1 is SHIP.GPS.TIME, 4 and 5 are ship lat and lon, 14 is
    // ROV.POSITION.LAT.UTC and 17 is ROV.KELTO.DEPTH. The ages are the host clock minus each time:
    // 1709626026 − 1709626020 = 6.0 and 1709626026 − 1709625984 = 42.0.
    const recordCase cases[] = {
        {"nothing received yet: zeros stay zeros, placeholders are null, ages unknown",
         zeroedRecord,
         {{"LOGHOST.SYSTEM.UTC", "1709626026"},
          {"SHIP.GPS.TIME", "0"},
          {"ROV.PRESSURE", "null"},
          {"SHIP.GPS.LAT", "0.0"},
          {"SHIP.GPS.DIFFERENTIAL", "0"},
          {"ROV.POSITION.LAT.UTC", "0.0"},
          {"ROV.ALTITUDE", "null"},
          {"LOGHOST.SYSTEM.CLOCKTIME.YEAR", "2024"},
          {"LOGHOST.SYSTEM.CLOCKTIME.YEARDAY", "64"},
          {"LOGHOST.SYSTEM.CLOCKTIME.TIMESTRING", "\"Tue Mar  5 08:07:06 2024\""},
          {"LOGHOST.SYSTEM.CLOCKTIME.TIMEZONE", "\"+0\""},
          {"SHIP.GPS.TIME.AGE", "null"},
          {"ROV.POSITION.LAT.UTC.AGE", "null"}}},
        {"live values, southern and western, with both ages",
         liveRecord,
         {{"SHIP.GPS.TIME", "1709626020"},
          {"SHIP.GPS.LAT", "-12.5"},
          {"SHIP.GPS.LON", "-45.123457"},
          {"SHIP.GPS.DIFFERENTIAL", "2"},
          {"SHIP.GPS.HORIZONTAL_VELOCITY", "10.1"},
          {"SHIP.GPS.HDOP", "0.9"},
          {"SHIP.GYRO.DEGREES", "271.25"},
          {"ROV.POSITION.LAT.UTC", "1709625984.0"},
          {"ROV.POSITION.LAT", "-12.500123"},
          {"ROV.KELTO.DEPTH", "850.25"},
          {"SHIP.GPS.TIME.AGE", "6.0"},
          {"ROV.POSITION.LAT.UTC.AGE", "42.0"}}},
        {"infinities and not-a-number are null; negative zero keeps its sign",
         recordWith(
             liveRecord,
             {{4, "inf"}, {5, "-inf"}, {7, "-nan"}, {8, "nan"}, {10, "-0.000000"}, {17, "inf"}}),
         {{"SHIP.GPS.LAT", "null"},
          {"SHIP.GPS.LON", "null"},
          {"SHIP.GPS.HORIZONTAL_VELOCITY", "null"},
          {"SHIP.GPS.HDOP", "null"},
          {"SHIP.GYRO.DEGREES", "-0.0"},
          {"ROV.KELTO.DEPTH", "null"},
          {"SHIP.GPS.TIME.AGE", "6.0"}}},
        {"a time that is not a number leaves its age unknown",
         recordWith(liveRecord, {{1, "NO_ITEM"}, {14, "inf"}}),
         {{"SHIP.GPS.TIME", "null"},
          {"ROV.POSITION.LAT.UTC", "null"},
          {"SHIP.GPS.TIME.AGE", "null"},
          {"ROV.POSITION.LAT.UTC.AGE", "null"}}},
        {"no host clock: no ages at all",
         recordWith(liveRecord, {{0, "nan"}}),
         {{"LOGHOST.SYSTEM.UTC", "null"},
          {"SHIP.GPS.TIME.AGE", "null"},
          {"ROV.POSITION.LAT.UTC.AGE", "null"}}},
        {"the largest doubles stay numbers, beyond them null; long integers become reals",
         recordWith(liveRecord, {{4, hugeDigits},
                                 {5, std::string("-1") + std::string(400, '0') + ".000000"},
                                 {6, "99999999999999999999"}}),
         {{"SHIP.GPS.LAT", "1e+308"},
          {"SHIP.GPS.LON", "null"},
          {"SHIP.GPS.DIFFERENTIAL", "1e+20"}}},
    };
    // The ASSERT on contains ends the whole test at the first missing key. Without it, out[key] on
    // a non-const json would insert a null and compare against that.
    for (const recordCase &c : cases) {
        SCOPED_TRACE(c.name);
        json out = display::recordToJson(knownNames(), parsed(c.record));
        for (const auto &[key, value] : c.expected) {
            ASSERT_TRUE(out.contains(key)) << key;
            EXPECT_EQ(display::dumpJson(out[key]), value) << key;
        }
    }
}

// ordered_json keeps insertion order, so items() yields keys in the order recordToJson added them.
// That order is every known channel in index order, then the two ages last.
TEST(RecordJson, KeysAreTheChannelsInRecordOrderThenTheTwoAges) {
    json out = display::recordToJson(knownNames(), parsed(liveRecord));
    std::vector<std::string> keys;
    for (const auto &item : out.items()) keys.push_back(item.key());
    const auto names = knownNames();
    std::vector<std::string> expected(names.begin(), names.end());
    expected.push_back("SHIP.GPS.TIME.AGE");
    expected.push_back("ROV.POSITION.LAT.UTC.AGE");
    EXPECT_EQ(keys, expected);
}

// With nothing taken yet, the outcome is "none", the problem is empty, and both ages and the
// record are null, whatever the current time (50). The exact string also fixes the key order.
TEST(LatestJson, BeforeAnyPollEverythingIsUnknown) {
    display::displayState state(10);
    EXPECT_EQ(display::latestText(state, "127.0.0.1:8080", 50),
              R"({"server":"127.0.0.1:8080","poll":{"outcome":"none","problem":"","age":null},)"
              R"("record":null,"recordAge":null})");
}

// Worked numbers: an answer at 1000, a silence at 1003, and a question at 1004.5. The poll age is
// 1004.5 − 1003 = 1.5 and the record age is 1004.5 − 1000 = 4.5. The record from before the
// silence is still served with its own ages.
TEST(LatestJson, ASilenceKeepsTheLastRecordAndSaysHowOldItIs) {
    display::displayState state(10);
    state.takeAnswer(parsed(liveRecord), 1000.0);
    state.takeFailure(display::pollOutcome::silent, "no reply in time", 1003.0);
    json latest = json::parse(display::latestText(state, "ship:8080", 1004.5));

    EXPECT_EQ(latest["server"], "ship:8080");
    EXPECT_EQ(latest["poll"]["outcome"], "silent");
    EXPECT_EQ(latest["poll"]["problem"], "no reply in time");
    EXPECT_DOUBLE_EQ(latest["poll"]["age"].get<double>(), 1.5);
    EXPECT_DOUBLE_EQ(latest["recordAge"].get<double>(), 4.5);
    EXPECT_EQ(latest["record"]["ROV.KELTO.DEPTH"], 850.25);
    EXPECT_EQ(latest["record"]["SHIP.GPS.TIME.AGE"], 6.0);
}

// A failure before any answer passes the outcome and reason through word for word and leaves the
// record null.
TEST(LatestJson, AMalformedReplyIsReportedWithItsReason) {
    display::displayState state(10);
    state.takeFailure(display::pollOutcome::malformed, "record has 3 fields, expected 26", 7.0);
    json latest = json::parse(display::latestText(state, "s:1", 8.0));
    EXPECT_EQ(latest["poll"]["outcome"], "malformed");
    EXPECT_EQ(latest["poll"]["problem"], "record has 3 fields, expected 26");
    EXPECT_TRUE(latest["record"].is_null());
}

// Capacity 3 and five answers numbered 1 to 5: only 3, 4 and 5 are kept. The fifth has ship
// latitude "nan" and depth "105.500000", so it shows null and 105.5.
TEST(HistoryJson, KeepsTheNewestSamplesUpToItsCapacity) {
    display::displayState state(3);
    for (int i = 1; i <= 5; ++i) {
        std::string depth = std::to_string(100 + i) + ".500000";
        std::string reply = recordWith(liveRecord, {{17, depth}, {4, i == 5 ? "nan" : "1.0"}});
        state.takeAnswer(parsed(reply), 1000.0 + i);
    }
    display::historySlice all = state.samplesAfter(0);
    EXPECT_EQ(all.newest, 5u);
    ASSERT_EQ(all.samples.size(), 3u);
    EXPECT_EQ(all.samples.front().seq, 3u);

    display::historySlice newer = state.samplesAfter(4);
    ASSERT_EQ(newer.samples.size(), 1u);
    // History samples carry a smaller set of channels than recordToJson and no ages. Times are
    // written as reals here (1709626020.0), where the record JSON above gives "1709626020".
    EXPECT_EQ(historyBody(state, 4),
              R"({"newest":5,"capacity":3,"samples":[{"seq":5,"LOGHOST.SYSTEM.UTC":1709626026.0,)"
              R"("SHIP.GPS.TIME":1709626020.0,)"
              R"("SHIP.GPS.LAT":null,"SHIP.GPS.LON":-45.123457,"SHIP.GYRO.DEGREES":271.25,)"
              R"("ROV.POSITION.LAT.UTC":1709625984.0,"ROV.POSITION.LAT":-12.500123,)"
              R"("ROV.POSITION.LON":-45.000321,"ROV.KELTO.DEPTH":105.5}]})");

    // Asking after the newest sequence gives no samples. A history that has taken nothing reports
    // newest 0 and an empty array.
    EXPECT_TRUE(state.samplesAfter(5).samples.empty());
    EXPECT_EQ(historyBody(display::displayState(4), 0),
              R"({"newest":0,"capacity":4,"samples":[]})");
}

// Readers in any number share the history's texts: a few new samples go out from each one's
// own text, built when it came; many, from one joined text, joined again only when a sample has
// come since. Both read as the same JSON.
TEST(HistoryJson, IsJoinedInBlocksOnceAndShared) {
    // Capacity is three blocks and 2·block + 40 answers arrive, so the history holds two full
    // blocks and forty samples past them.
    constexpr std::size_t block = display::samplesPerBlock;
    display::displayState state(3 * block);
    for (std::size_t i = 1; i <= 2 * block + 40; ++i) {
        state.takeAnswer(parsed(liveRecord), 1000.0 + static_cast<double>(i));
    }
    // Two joined blocks, then the 40 samples after them from their own texts, commas between.
    display::historyText all = state.historyAfter(0);
    // Worked count: 2 block pieces plus 40 sample pieces is 42 pieces, with 41 comma pieces
    // between them. That makes 83, which is 2·2 + 40·2 − 1.
    ASSERT_EQ(all.pieces.size(), 2 * 2 + 40 * 2 - 1);
    // owner identifies the buffer a piece's bytes live in. The two blocks must have separate
    // joined texts.
    ASSERT_TRUE(all.pieces[0].owner && all.pieces[2].owner);
    EXPECT_NE(all.pieces[0].owner, all.pieces[2].owner);
    // Another reader, from the middle of the first block, shares its bytes.
    display::historyText later = state.historyAfter(5);
    EXPECT_EQ(later.pieces.front().owner, all.pieces.front().owner);
    EXPECT_TRUE(later.pieces.front().bytes.starts_with(R"({"seq":6,)"));
    EXPECT_EQ(state.historyAfter(2 * block + 39).pieces.size(), 1u);  // the newest's own text
    EXPECT_EQ(state.historyAfter(2 * block + 38).pieces.size(), 3u);  // two, the comma between
    // The byte-identical suffixes show that block text and per-sample text read the same. The
    // parse shows every sample arrives once, in seq order from 1.
    std::string whole = historyBody(state, 0);
    std::string tail = historyBody(state, 2 * block + 30);
    std::string from = R"({"seq":)" + std::to_string(2 * block + 31) + ",";
    EXPECT_EQ(whole.substr(whole.find(from)), tail.substr(tail.find(from)));
    auto parsedAll = json::parse(whole);
    ASSERT_EQ(parsedAll["samples"].size(), 2 * block + 40);
    for (std::size_t i = 0; i < parsedAll["samples"].size(); ++i) {
        ASSERT_EQ(parsedAll["samples"][i]["seq"], i + 1);
    }

    // A new sample joins nothing that was there: the same blocks, one more sample after them.
    state.takeAnswer(parsed(liveRecord), 5000.0);
    display::historyText grown = state.historyAfter(0);
    EXPECT_EQ(grown.pieces[0].owner, all.pieces[0].owner);
    EXPECT_EQ(grown.pieces[2].owner, all.pieces[2].owner);
    EXPECT_EQ(grown.pieces.size(), all.pieces.size() + 2);
    EXPECT_EQ(grown.newest, 2 * block + 41);
}

// Once the history is full, a new sample takes the oldest one's place, and its text the old
// text's bytes, but never bytes a reply is still sending from.
TEST(HistoryJson, AReplyUnderWayKeepsItsBytesWhenNewSamplesTakeTheirPlace) {
    // Capacity 3. held keeps the pieces for samples 2 and 3 while answers 4 to 8 take over every
    // slot. Its bytes must come out unchanged, so text storage is not reused while a reply holds
    // it.
    display::displayState state(3);
    auto answerWithDepth = [&state](int i) {
        std::string reply = recordWith(liveRecord, {{17, std::to_string(100 + i) + ".500000"}});
        state.takeAnswer(parsed(reply), 1000.0 + i);
    };
    for (int i = 1; i <= 3; ++i) answerWithDepth(i);
    display::historyText held = state.historyAfter(1);  // samples 2 and 3, from their own texts
    std::string sent;
    for (const display::textPiece &piece : held.pieces) sent += piece.bytes;
    ASSERT_NE(sent.find(R"("ROV.KELTO.DEPTH":103.5})"), std::string::npos);

    for (int i = 4; i <= 8; ++i) answerWithDepth(i);
    std::string still;
    for (const display::textPiece &piece : held.pieces) still += piece.bytes;
    EXPECT_EQ(still, sent);

    std::string body = historyBody(state, 0);
    // After eight answers only samples 6, 7 and 8 remain, oldest first, and the head says newest
    // 8.
    EXPECT_EQ(body.find(R"({"newest":8,"capacity":3,"samples":[{"seq":6,)"), 0u) << body;
    EXPECT_NE(body.find(R"("ROV.KELTO.DEPTH":106.5},{"seq":7,)"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("ROV.KELTO.DEPTH":108.5}]})"), std::string::npos) << body;
    // The body after 6 is the same head followed by exactly the full body's text from sample 7 to
    // the end.
    EXPECT_EQ(historyBody(state, 6),
              R"({"newest":8,"capacity":3,"samples":[)" + body.substr(body.find(R"({"seq":7,)")));
}

// historySeconds is not set here, so its 3600.0 comes from displayOptions itself. The integer
// thresholds come out as reals.
TEST(ConfigJson, CarriesTheIntervalHistoryAndThresholds) {
    displayOptions options;
    options.intervalSeconds = 0.5;
    options.amberAfter = 3;
    options.redAfter = 6;
    EXPECT_EQ(display::dumpJson(display::configToJson(options, "127.0.0.1:8080")),
              R"({"server":"127.0.0.1:8080","interval":0.5,"historySeconds":3600.0,)"
              R"("amberAfter":3.0,"redAfter":6.0})");
}

}  // namespace
