// The query protocol as the client reads it: header and record checks, data ages, and the
// three output formats, byte for byte.
#include "protocol/navProtocol.h"
#include "server/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using navproto::outputFormat;

// What the server sends for "HEADER": the clients under test take it as it is.
const std::string header(headerString);

// Both records zeroed: nothing received yet.
const std::string zeroed =
    "1709626026,0,NO_ITEM,NO_ITEM,0.000000,0.000000,0,0.000000,0.000000,0,0.000000,NO_ITEM,"
    "NO_ITEM,NO_ITEM,0.000000,0.000000,0.000000,0.000000,NO_ITEM,NO_ITEM,NO_ITEM,NO_ITEM,2024,"
    "64,Tue Mar  5 08:07:06 2024,+0";

// Ship time 6 s old, vehicle fix 42 s old, southern and western values.
const std::string live =
    "1709626026,1709626020,NO_ITEM,NO_ITEM,-12.500000,-45.123457,2,10.100000,0.900000,"
    "1709626020,271.250000,NO_ITEM,NO_ITEM,NO_ITEM,1709625984.000000,-12.500123,-45.000321,"
    "850.250000,NO_ITEM,NO_ITEM,NO_ITEM,NO_ITEM,2024,64,Tue Mar  5 08:07:06 2024,+0";

// Values the decoders can reach in extreme cases: JSON has no words for them.
const std::string extreme =
    "1709626026,1709626020,NO_ITEM,NO_ITEM,inf,-inf,2,-nan,nan,1709626020,-0.000000,NO_ITEM,"
    "NO_ITEM,NO_ITEM,1709625984.000000,-12.500123,-45.000321,850.250000,NO_ITEM,NO_ITEM,NO_ITEM,"
    "NO_ITEM,2024,64,Tue Mar  5 08:07:06 2024,+0";

// Returns h whatever parseHeader says, so a parse failure shows as a failed expectation carrying
// parseHeader's reason instead of ending the calling test.
navproto::channelHeader parsedHeader() {
    navproto::channelHeader h;
    std::string why;
    EXPECT_TRUE(navproto::parseHeader(header, h, why)) << why;
    return h;
}

// Maps a comma-separated list of channel names to their positions in knownChannels. The names are
// copied into string_views because selectChannels takes a vector of views. For example,
// "ROV.KELTO.DEPTH,LOGHOST.SYSTEM.UTC" gives {17, 0}.
std::vector<std::size_t> positionsOf(std::string_view list) {
    const auto &known = navproto::knownChannels();
    std::vector<std::string_view> names(known.begin(), known.end());
    std::vector<std::size_t> positions;
    std::string why;
    EXPECT_TRUE(navproto::selectChannels(list, names, positions, why)) << why;
    return positions;
}

// One row of the format table: the options a formatter is built with, the server replies fed to it
// in order, and the whole text expected, preamble included.
struct formatCase {
    const char *name;
    outputFormat format;
    const char *channels;  // empty: all
    // Adds the ship and vehicle data ages after the chosen channels. The table format shows them
    // even when this is false.
    bool ages;
    // Raw reply lines, each parsed with parseRecord before it reaches the formatter.
    std::vector<std::string> records;
    std::string expected;
};

// The ages in the expected text come from the records. For live, 1709626026 minus the ship time
// 1709626020 gives 6, and minus the vehicle fix 1709625984 gives 42. In zeroed the source times
// are 0, so the ages come out empty in csv, null in json and "none received" in the table.
TEST(RecordFormatter, WritesEachFormatByteForByte) {
    const formatCase cases[] = {
        {"csv, all channels, header row once",
         outputFormat::csv,
         "",
         false,
         {zeroed, live},
         header + "\n" + zeroed + "\n" + live + "\n"},
        {"csv, chosen channels in the order asked, ages as columns, unknown ages empty",
         outputFormat::csv,
         "ROV.KELTO.DEPTH,SHIP.GPS.LAT,LOGHOST.SYSTEM.CLOCKTIME.TIMESTRING",
         true,
         {live, zeroed},
         "ROV.KELTO.DEPTH,SHIP.GPS.LAT,LOGHOST.SYSTEM.CLOCKTIME.TIMESTRING,SHIP.GPS.TIME.AGE,"
         "ROV.POSITION.LAT.UTC.AGE\n"
         "850.250000,-12.500000,Tue Mar  5 08:07:06 2024,6,42\n"
         "0.000000,0.000000,Tue Mar  5 08:07:06 2024,,\n"},
        {"csv keeps non-finite values as the server wrote them",
         outputFormat::csv,
         "SHIP.GPS.LAT,SHIP.GPS.HORIZONTAL_VELOCITY,SHIP.GYRO.DEGREES",
         false,
         {extreme},
         "SHIP.GPS.LAT,SHIP.GPS.HORIZONTAL_VELOCITY,SHIP.GYRO.DEGREES\ninf,-nan,-0.000000\n"},
        {"json, all channels: numbers as numbers, NO_ITEM null, the two texts as strings",
         outputFormat::json,
         "",
         false,
         {live},
         "{\"LOGHOST.SYSTEM.UTC\":1709626026,\"SHIP.GPS.TIME\":1709626020,\"ROV.PRESSURE\":null,"
         "\"ROV.CTD.PRESSURE\":null,\"SHIP.GPS.LAT\":-12.500000,\"SHIP.GPS.LON\":-45.123457,"
         "\"SHIP.GPS.DIFFERENTIAL\":2,\"SHIP.GPS.HORIZONTAL_VELOCITY\":10.100000,"
         "\"SHIP.GPS.HDOP\":0.900000,\"SHIP.GYRO.DEGREES.UTC\":1709626020,"
         "\"SHIP.GYRO.DEGREES\":271.250000,\"SHIP.WIND.TRUE_SPEED.UTC\":null,"
         "\"SHIP.WIND.TRUE_SPEED\":null,\"SHIP.WIND.TRUE_DIRECTION\":null,"
         "\"ROV.POSITION.LAT.UTC\":1709625984.000000,\"ROV.POSITION.LAT\":-12.500123,"
         "\"ROV.POSITION.LON\":-45.000321,\"ROV.KELTO.DEPTH\":850.250000,\"ROV.HEADING\":null,"
         "\"ROV.PITCH\":null,\"ROV.ROLL\":null,\"ROV.ALTITUDE\":null,"
         "\"LOGHOST.SYSTEM.CLOCKTIME.YEAR\":2024,\"LOGHOST.SYSTEM.CLOCKTIME.YEARDAY\":64,"
         "\"LOGHOST.SYSTEM.CLOCKTIME.TIMESTRING\":\"Tue Mar  5 08:07:06 2024\","
         "\"LOGHOST.SYSTEM.CLOCKTIME.TIMEZONE\":\"+0\"}\n"},
        {"json: inf and nan become null, so the line stays valid JSON; ages as keys",
         outputFormat::json,
         "SHIP.GPS.LAT,SHIP.GPS.LON,SHIP.GPS.HORIZONTAL_VELOCITY,SHIP.GPS.HDOP,SHIP.GYRO.DEGREES",
         true,
         {extreme, zeroed},
         "{\"SHIP.GPS.LAT\":null,\"SHIP.GPS.LON\":null,\"SHIP.GPS.HORIZONTAL_VELOCITY\":null,"
         "\"SHIP.GPS.HDOP\":null,\"SHIP.GYRO.DEGREES\":-0.000000,\"SHIP.GPS.TIME.AGE\":6,"
         "\"ROV.POSITION.LAT.UTC.AGE\":42}\n"
         "{\"SHIP.GPS.LAT\":0.000000,\"SHIP.GPS.LON\":0.000000,"
         "\"SHIP.GPS.HORIZONTAL_VELOCITY\":0.000000,\"SHIP.GPS.HDOP\":0.000000,"
         "\"SHIP.GYRO.DEGREES\":0.000000,\"SHIP.GPS.TIME.AGE\":null,"
         "\"ROV.POSITION.LAT.UTC.AGE\":null}\n"},
        {"table: aligned names and values, ages always shown, records apart by a blank line",
         outputFormat::table,
         "SHIP.GPS.LAT,ROV.KELTO.DEPTH,LOGHOST.SYSTEM.CLOCKTIME.TIMESTRING",
         false,
         {live, zeroed},
         "SHIP.GPS.LAT                         -12.500000\n"
         "ROV.KELTO.DEPTH                      850.250000\n"
         "LOGHOST.SYSTEM.CLOCKTIME.TIMESTRING  Tue Mar  5 08:07:06 2024\n"
         "SHIP.GPS.TIME.AGE                    6 s\n"
         "ROV.POSITION.LAT.UTC.AGE             42 s\n"
         "\n"
         "SHIP.GPS.LAT                         0.000000\n"
         "ROV.KELTO.DEPTH                      0.000000\n"
         "LOGHOST.SYSTEM.CLOCKTIME.TIMESTRING  Tue Mar  5 08:07:06 2024\n"
         "SHIP.GPS.TIME.AGE                    none received\n"
         "ROV.POSITION.LAT.UTC.AGE             none received\n"},
    };
    for (const auto &c : cases) {
        // Labels any failure inside this iteration with the case's name.
        SCOPED_TRACE(c.name);
        navproto::outputOptions options;
        options.format = c.format;
        options.ages = c.ages;
        // Only a non-empty list sets options.channels. Left unset, the formatter writes every
        // channel in header order.
        if (*c.channels != '\0') options.channels = positionsOf(c.channels);
        // A fresh formatter and output string for each case, so one case's output cannot run into
        // the next.
        navproto::recordFormatter formatter(parsedHeader(), options);
        std::string out;
        // Called once per case, as a client does. The json and table cases expect nothing before
        // the first record, so only csv gets a preamble, its header row.
        formatter.appendPreamble(out);
        for (const auto &text : c.records) {
            navproto::statusRecord record;
            std::string why;
            // ASSERT ends the test at the first record that does not parse, since formatting a
            // half-filled record would say nothing.
            ASSERT_TRUE(navproto::parseRecord(text, record, why)) << why;
            formatter.appendRecord(record, out);
        }
        EXPECT_EQ(out, c.expected);
    }
}

TEST(RecordFormatter, TableOfAllChannelsAlignsOnTheLongestName) {
    // Empty options: the output below shows this means table format, every channel, and the two
    // ages.
    navproto::recordFormatter formatter(parsedHeader(), {});
    navproto::statusRecord record;
    std::string why;
    ASSERT_TRUE(navproto::parseRecord(live, record, why)) << why;
    std::string out;
    formatter.appendRecord(record, out);
    // LOGHOST.SYSTEM.CLOCKTIME.TIMESTRING is the longest name: 35 characters and two blanks.
    EXPECT_TRUE(out.starts_with("LOGHOST.SYSTEM.UTC                   1709626026\n")) << out;
    // LOGHOST.SYSTEM.CLOCKTIME.TIMEZONE has 33 characters, so four blanks put its value in the
    // same column 38 as every other value.
    EXPECT_NE(out.find("\nLOGHOST.SYSTEM.CLOCKTIME.TIMEZONE    +0\n"), std::string::npos) << out;
    // 26 channel lines plus 2 age lines. A single record gets no blank separator line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 28);
}

TEST(ParseHeader, TakesTheServersHeaderAndRefusesAnythingElse) {
    navproto::channelHeader h = parsedHeader();
    // The parsed names must match knownChannels position by position, not just as a set.
    for (std::size_t i = 0; i < navproto::channelCount; ++i) {
        EXPECT_EQ(h.names[i], navproto::knownChannels()[i]);
    }
    struct badCase {
        std::string reply;
        const char *why;
    };
    // Counts include empty names. A trailing comma makes 27, and an empty reply is one empty name.
    // "A," joined to the header from its second comma keeps 26 names, so the count check passes
    // and the empty second name (numbered from 1) is what fails.
    const badCase cases[] = {
        {header.substr(0, header.rfind(',')), "header has 25 names, expected 26"},
        {header + ",", "header has 27 names, expected 26"},
        {header + ",EXTRA", "header has 27 names, expected 26"},
        {"A," + header.substr(header.find(',', header.find(',') + 1)), "header name 2 is empty"},
        {"LOGHOST SYSTEM" + header.substr(header.find(',')), "is not a channel name"},
        {header + "\n", "not printable"},
        // Well-formed names in another order would put values under the wrong names.
        {std::string(header).replace(header.find("SHIP.GPS.LAT,SHIP.GPS.LON"), 25,
                                     "SHIP.GPS.LON,SHIP.GPS.LAT"),
         "header name 5 is 'SHIP.GPS.LON', expected 'SHIP.GPS.LAT'"},
        {std::string(header).replace(header.find("ROV"), 3, "AUV"), "expected 'ROV."},
        {"", "header has 1 names, expected 26"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        navproto::channelHeader out;
        std::string why;
        EXPECT_FALSE(navproto::parseHeader(c.reply, out, why));
        // Only a fragment of why is checked, so the message may carry more detail around it.
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

TEST(ParseRecord, ClassifiesEveryField) {
    using namespace navproto;
    statusRecord r;
    std::string why;
    // extreme holds inf, -inf, -nan and nan, and -0.000000 is an ordinary number. Time text and
    // zone stay text.
    ASSERT_TRUE(parseRecord(extreme, r, why)) << why;
    EXPECT_EQ(r.fields[hostUtc].kind, valueKind::number);
    // An exact comparison holds, because an integer of this size is exactly representable as a
    // double.
    EXPECT_EQ(r.fields[hostUtc].number, 1709626026.0);
    EXPECT_EQ(r.fields[vehiclePressure].kind, valueKind::missing);
    EXPECT_EQ(r.fields[shipLat].kind, valueKind::nonFinite);
    EXPECT_EQ(r.fields[shipSpeed].kind, valueKind::nonFinite);
    EXPECT_EQ(r.fields[shipHeading].kind, valueKind::number);
    EXPECT_EQ(r.fields[vehicleFixTime].number, 1709625984.0);
    EXPECT_EQ(r.fields[hostTimeText].kind, valueKind::text);
    EXPECT_EQ(r.fields[hostTimeText].text, "Tue Mar  5 08:07:06 2024");
    EXPECT_EQ(r.fields[hostTimeZone].text, "+0");
}

// The named positions are the server's: each name stands where the server's header has it.
TEST(RecordField, NamesThePositionsOfTheServersHeader) {
    using namespace navproto;
    // Pairs each recordField with the name the server's header has at that position.
    const std::pair<recordField, std::string_view> named[] = {
        {hostUtc, "LOGHOST.SYSTEM.UTC"},
        {shipTime, "SHIP.GPS.TIME"},
        {vehiclePressure, "ROV.PRESSURE"},
        {vehicleCtdPressure, "ROV.CTD.PRESSURE"},
        {shipLat, "SHIP.GPS.LAT"},
        {shipLon, "SHIP.GPS.LON"},
        {shipFixQuality, "SHIP.GPS.DIFFERENTIAL"},
        {shipSpeed, "SHIP.GPS.HORIZONTAL_VELOCITY"},
        {shipHdop, "SHIP.GPS.HDOP"},
        {shipHeadingTime, "SHIP.GYRO.DEGREES.UTC"},
        {shipHeading, "SHIP.GYRO.DEGREES"},
        {windSpeedTime, "SHIP.WIND.TRUE_SPEED.UTC"},
        {windSpeed, "SHIP.WIND.TRUE_SPEED"},
        {windDirection, "SHIP.WIND.TRUE_DIRECTION"},
        {vehicleFixTime, "ROV.POSITION.LAT.UTC"},
        {vehicleLat, "ROV.POSITION.LAT"},
        {vehicleLon, "ROV.POSITION.LON"},
        {vehicleDepth, "ROV.KELTO.DEPTH"},
        {vehicleHeading, "ROV.HEADING"},
        {vehiclePitch, "ROV.PITCH"},
        {vehicleRoll, "ROV.ROLL"},
        {vehicleAltitude, "ROV.ALTITUDE"},
        {hostYear, "LOGHOST.SYSTEM.CLOCKTIME.YEAR"},
        {hostYearDay, "LOGHOST.SYSTEM.CLOCKTIME.YEARDAY"},
        {hostTimeText, "LOGHOST.SYSTEM.CLOCKTIME.TIMESTRING"},
        {hostTimeZone, "LOGHOST.SYSTEM.CLOCKTIME.TIMEZONE"},
    };
    // Makes sure the table covers all channelCount fields, so none goes unchecked.
    ASSERT_EQ(std::size(named), channelCount);
    // at() checks the index, so a field past the end fails the test instead of reading out of
    // bounds.
    for (const auto &[field, name] : named) EXPECT_EQ(knownChannels().at(field), name) << field;
}

TEST(ParseRecord, RefusesMalformedRecords) {
    struct badCase {
        std::string reply;
        const char *why;
    };
    std::string withText = live;
    // Replaces field 5, the ship latitude, with a word that is neither a number nor NO_ITEM.
    withText.replace(withText.find("-12.500000"), 10, "twelve");
    // Field numbers in messages start at 1. The header used as a record fails on its first name,
    // and a leading comma leaves field 1 empty, quoted as ''.
    const badCase cases[] = {
        {live.substr(0, live.rfind(',')), "record has 25 fields, expected 26"},
        {live + ",", "record has 27 fields, expected 26"},
        {header, "record field 1 'LOGHOST.SYSTEM.UTC' is neither a number nor NO_ITEM"},
        {withText, "record field 5 'twelve'"},
        {"," + live.substr(live.find(',') + 1), "record field 1 '' is neither"},
        {live + "\n", "not printable"},
        {"1709626026", "record has 1 fields"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        navproto::statusRecord out;
        std::string why;
        EXPECT_FALSE(navproto::parseRecord(c.reply, out, why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

TEST(ParseRecord, ReadsRecordsFarLongerThanAKilobyte) {
    // The largest double in "%f" form: 309 digits before the point.
    std::string huge(309, '9');
    std::string record = live;
    // Three fields each grow to 1 + 309 + 7 characters, which takes the record well past a
    // kilobyte.
    record.replace(record.find("-12.500000"), 10, "-" + huge + ".000000");
    record.replace(record.find("850.250000"), 10, huge + ".000000");
    record.replace(record.find("271.250000"), 10, huge + ".000000");
    // Confirms the record really is longer than 1024 bytes, so the parse below tests what the name
    // says.
    ASSERT_GT(record.size(), 1024u);
    navproto::statusRecord r;
    std::string why;
    ASSERT_TRUE(navproto::parseRecord(record, r, why)) << why;
    navproto::outputOptions options;
    options.format = outputFormat::json;
    options.channels = positionsOf("SHIP.GPS.LAT");
    navproto::recordFormatter formatter(parsedHeader(), options);
    std::string out;
    formatter.appendRecord(r, out);
    // The JSON value matches the reply's text digit for digit, sign and six decimals included.
    EXPECT_EQ(out, "{\"SHIP.GPS.LAT\":-" + huge + ".000000}\n");
}

TEST(ComputeAges, SubtractsTheSourceTimesFromTheHostTime) {
    struct ageCase {
        std::string record;
        std::optional<double> ship;
        std::optional<double> vehicle;
    };
    // find returns the first "1709626020", which is the ship time in field 2, not the identical
    // heading time in field 10. The host time is replaced last by position, since it is always the
    // first 10 characters of live.
    auto with = [](std::string_view host, std::string_view ship, std::string_view vehicle) {
        std::string r = live;
        r.replace(r.find("1709625984.000000"), 17, vehicle);
        r.replace(r.find("1709626020"), 10, ship);
        r.replace(0, 10, host);
        return r;
    };
    // An age is host time minus source time, with no clamping. For example, 1000 - 999.5 gives
    // 0.5, and 1000 - 1010 gives -10. A source time of 0, a NO_ITEM on either side, or a nan
    // source gives no age.
    const ageCase cases[] = {
        {live, 6.0, 42.0},
        {zeroed, std::nullopt, std::nullopt},  // 0: nothing received yet
        {with("1000", "1000", "999.500000"), 0.0, 0.5},
        {with("1000", "1010", "1200.000000"), -10.0, -200.0},  // sender's clock ahead
        {with("NO_ITEM", "990", "990.000000"), std::nullopt, std::nullopt},
        {with("1000", "NO_ITEM", "nan"), std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.record);
        navproto::statusRecord r;
        std::string why;
        ASSERT_TRUE(navproto::parseRecord(c.record, r, why)) << why;
        navproto::dataAges ages = navproto::computeAges(r);
        // Two optionals compare equal only if both are empty or both hold equal values.
        EXPECT_EQ(ages.ship, c.ship);
        EXPECT_EQ(ages.vehicle, c.vehicle);
    }
}

TEST(SelectChannels, KeepsTheOrderAskedAndNamesEveryUnknownChannel) {
    // Positions follow the order asked, and a repeated name gives its position again.
    EXPECT_EQ(positionsOf("ROV.KELTO.DEPTH,LOGHOST.SYSTEM.UTC,ROV.KELTO.DEPTH"),
              (std::vector<std::size_t>{17, 0, 17}));

    const auto &known = navproto::knownChannels();
    std::vector<std::string_view> names(known.begin(), known.end());
    std::vector<std::size_t> positions;
    std::string why;
    // Names are matched case-sensitively, so "ship.gps.lon" is unknown. The call fails even though
    // SHIP.GPS.LAT is known.
    EXPECT_FALSE(
        navproto::selectChannels("SHIP.GPS.LAT,ship.gps.lon,DEPTH", names, positions, why));
    // Every unknown name is listed in one message, quoted and in the order given, and the known
    // name is left out.
    EXPECT_EQ(why, "unknown channel 'ship.gps.lon', 'DEPTH' (--list-channels shows the names)");
}

}  // namespace
