// Every path a line can take through the checks, and the talker mapping with its checksum.
#include "bridge/sentenceCheck.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <random>
#include <string>

#include "common/nmeaChecksum.h"

namespace {

using bridge::checksumMode;
using bridge::lineEnding;
using bridge::sentenceCheck;
using bridge::verdict;

std::string withChecksum(std::string body) {
    char digits[2];
    nmea::writeChecksum(digits, nmea::checksum(body));
    return body + "*" + std::string(digits, 2);
}

const std::string hdt = withChecksum("$HEHDT,271.5,T");
const std::string gga =
    withChecksum("$GNGGA,123519.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");

// The checksum's digits in lower case, as some instruments send them.
std::string lowerCaseDigits(std::string sentence) {
    for (std::size_t i = sentence.size() - 2; i < sentence.size(); ++i) {
        sentence[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(sentence[i])));
    }
    return sentence;
}

TEST(SentenceCheck, EachLineTakesItsPathUnderEachChecksumMode) {
    std::string wrong = hdt;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    const std::string zda = withChecksum("$GNZDA,180000.00,01,08,2014,00,00");  // *7F
    ASSERT_NE(zda.substr(zda.size() - 2), lowerCaseDigits(zda).substr(zda.size() - 2));
    const auto marked = lineEnding::marked, byInput = lineEnding::byInput;
    struct row {
        std::string line;
        lineEnding ending;
        verdict require, verify, ignore;
    };
    const row rows[] = {
        {hdt, marked, verdict::passed, verdict::passed, verdict::passed},
        {wrong, marked, verdict::badChecksum, verdict::badChecksum, verdict::passed},
        {"$HEHDT,271.5,T", marked, verdict::noChecksum, verdict::passed, verdict::passed},
        // Noise that destroyed the '*' leaves a sentence without a checksum.
        {"$GNHDT,723.4,T+2F", marked, verdict::noChecksum, verdict::passed, verdict::passed},
        {"$HEHDT,271.5,T*", marked, verdict::badChecksum, verdict::badChecksum, verdict::passed},
        {"$HEHDT,271.5,T*4", marked, verdict::badChecksum, verdict::badChecksum, verdict::passed},
        {"$HEHDT,271.5,T*4G", marked, verdict::badChecksum, verdict::badChecksum, verdict::passed},
        // The checksum is at the first '*': digits after a later one do not count, and the
        // fields end there, one short.
        {"$HEHDT,271.5*,T" + hdt.substr(hdt.size() - 3), marked, verdict::badChecksum,
         verdict::badChecksum, verdict::malformed},
        {hdt + " ", marked, verdict::badChecksum, verdict::badChecksum, verdict::passed},
        // Hex digits in either case, right or wrong alike.
        {lowerCaseDigits(zda), marked, verdict::passed, verdict::passed, verdict::passed},
        {zda.substr(0, zda.size() - 2) + "2a", marked, verdict::badChecksum, verdict::badChecksum,
         verdict::passed},
        {withChecksum("!AIVDM,1,1,,A,15M67FC000G?ufbE`FepT@3n00Sa,0"), marked, verdict::passed,
         verdict::passed, verdict::passed},
        // Ended by the end of a datagram or of standard input: whole only with a right checksum.
        {hdt, byInput, verdict::passed, verdict::passed, verdict::passed},
        {lowerCaseDigits(zda), byInput, verdict::passed, verdict::passed, verdict::passed},
        {"$INZDA,1307", byInput, verdict::cut, verdict::cut, verdict::cut},
        {"$GNHDT,27", byInput, verdict::cut, verdict::cut, verdict::cut},
        {wrong, byInput, verdict::cut, verdict::cut, verdict::cut},
        {hdt.substr(0, hdt.size() - 1), byInput, verdict::cut, verdict::cut, verdict::cut},
        {"00.00,01,08,2014,00,00*4C", byInput, verdict::notNmea, verdict::notNmea,
         verdict::notNmea},
        {"GPHDT,271.5,T", marked, verdict::notNmea, verdict::notNmea, verdict::notNmea},
        {"$", marked, verdict::notNmea, verdict::notNmea, verdict::notNmea},
        {"$G,1", marked, verdict::notNmea, verdict::notNmea, verdict::notNmea},
        {"$gphdt,1,T", marked, verdict::notNmea, verdict::notNmea, verdict::notNmea},
        {std::string("$GPHDT,2\0007,T", 13), marked, verdict::notNmea, verdict::notNmea,
         verdict::notNmea},
        {"$GPHDT,27\t1,T", marked, verdict::notNmea, verdict::notNmea, verdict::notNmea},
        {"$GPHDT,27\xb0"
         "1,T",
         marked, verdict::notNmea, verdict::notNmea, verdict::notNmea},
    };
    std::array<char, bridge::longestSentence> mapped;
    for (const row &r : rows) {
        for (auto [mode, expected] : {std::pair{checksumMode::require, r.require},
                                      std::pair{checksumMode::verify, r.verify},
                                      std::pair{checksumMode::ignore, r.ignore}}) {
            sentenceCheck check(mode);
            auto result = check.inspect(r.line, mapped, r.ending);
            EXPECT_EQ(result.what, expected) << r.line << " under mode " << static_cast<int>(mode)
                                             << (r.ending == byInput ? ", ended by its input" : "");
            if (result.what == verdict::passed) {
                EXPECT_EQ(result.out, r.line);
            }
        }
    }
    // Unless told otherwise, a checksum is required.
    EXPECT_EQ(sentenceCheck().inspect("$HEHDT,271.5,T", mapped).what, verdict::noChecksum);
}

TEST(SentenceCheck, TalkerMappingRewritesAndMakesTheChecksumRightAgain) {
    sentenceCheck check(checksumMode::verify);
    std::string why;
    ASSERT_TRUE(check.addTalkerRule("GN=GP", why));
    ASSERT_TRUE(check.addTalkerRule("*=II", why));
    ASSERT_TRUE(check.addTalkerRule("HE=GP", why));
    struct row {
        std::string line, out;
    };
    const row rows[] = {
        {gga, withChecksum("$GPGGA" + gga.substr(6, gga.size() - 9))},
        {hdt, withChecksum("$GPHDT,271.5,T")},
        {lowerCaseDigits(hdt), withChecksum("$GPHDT,271.5,T")},
        // A talker of its own rule wins over "*" whatever their order.
        {withChecksum("$INHDT,12.0,T"), withChecksum("$IIHDT,12.0,T")},
        {"$GNHDT,12.0,T", "$GPHDT,12.0,T"},                            // no checksum: none is added
        {withChecksum("$PSXN,20,1,0"), withChecksum("$PSXN,20,1,0")},  // proprietary
        {withChecksum("$GPHDT,1.0,T"), withChecksum("$IIHDT,1.0,T")},
        {withChecksum("$IIHDT,1.0,T"), withChecksum("$IIHDT,1.0,T")},
    };
    std::array<char, bridge::longestSentence> mapped;
    for (const row &r : rows) {
        auto result = check.inspect(r.line, mapped);
        EXPECT_EQ(result.what, verdict::passed) << r.line;
        EXPECT_EQ(result.out, r.out) << r.line;
        EXPECT_EQ(result.address, r.line.substr(1, r.line.find(',') - 1)) << r.line;
    }

    // Under ignore, a wrong checksum goes on as wrong as it came.
    sentenceCheck lax(checksumMode::ignore);
    ASSERT_TRUE(lax.addTalkerRule("GN=GP", why));
    EXPECT_EQ(lax.inspect("$GNHDT,1.0,T*00", mapped).out, "$GPHDT,1.0,T*00");
}

TEST(SentenceCheck, OnlyPassesTheTypesAskedForAfterTheChecksum) {
    sentenceCheck check;
    std::string why;
    ASSERT_TRUE(check.onlyTypes("GGA,HDT", why));
    std::array<char, bridge::longestSentence> mapped;
    EXPECT_EQ(check.inspect(gga, mapped).what, verdict::passed);
    EXPECT_EQ(check.inspect(hdt, mapped).what, verdict::passed);
    EXPECT_EQ(check.inspect(withChecksum("$GNGSV,3,1,11"), mapped).what, verdict::filtered);
    EXPECT_EQ(check.inspect("$GNGSV,3,1,11*00", mapped).what, verdict::badChecksum);
    EXPECT_EQ(check.inspect(withChecksum("$GNGGAX,1"), mapped).what, verdict::filtered);
}

// Bytes lost across a line end join the first part of one sentence to the next whole one. A
// '$' or '!' starts a sentence wherever it stands, so only the last part is judged, and the
// first is counted apart.
TEST(SentenceCheck, TwoSentencesRunTogetherPassOnlyTheLastAndOnlyWhole) {
    const std::string zda = withChecksum("$GPZDA,201530.00,04,07,2002,00,00");
    struct row {
        std::string line;
        verdict what;
        std::string before;  // what is dropped ahead of the judged sentence
        checksumMode mode = checksumMode::require;
    };
    const row rows[] = {
        {"$GPGGA,1235" + hdt, verdict::passed, "$GPGGA,1235"},
        {"$GPGGA,1235" + hdt, verdict::passed, "$GPGGA,1235", checksumMode::ignore},
        {"!AIVDM,1,1" + zda, verdict::passed, "!AIVDM,1,1"},
        {"$GPGGA,1235$GPZDA,2015" + hdt, verdict::passed, "$GPGGA,1235$GPZDA,2015"},
        {"0.00,T*1B" + hdt, verdict::passed, "0.00,T*1B"},  // the rest of one, then a whole one
        {hdt + "$GPGGA,12", verdict::noChecksum, hdt},      // a whole one, then a cut one
        {hdt + "$GPHDT,1,T", verdict::passed, hdt, checksumMode::ignore},
        {hdt + "$GPGGA,12", verdict::malformed, hdt, checksumMode::ignore},
        // Noise to the end: one line of it.
        {"$GPHDT,1$", verdict::notNmea, ""},
        {std::string("\x7f\x01\xfe\x00$G\x80\x13", 8), verdict::notNmea, ""},
    };
    std::array<char, bridge::longestSentence> mapped;
    for (const row &r : rows) {
        sentenceCheck check(r.mode);
        auto result = check.inspect(r.line, mapped);
        EXPECT_EQ(result.what, r.what) << r.line;
        EXPECT_EQ(result.before, r.before) << r.line;
        if (result.what == verdict::passed) {
            EXPECT_EQ(result.out, r.line.substr(r.before.size())) << r.line;
        }
    }

    // GGAs cut short anywhere before a whole HDT: the XOR from the first '$' matches the HDT's
    // sum whenever the cut part XORs to '$', about once in 180, and none may pass as anything
    // but the HDT.
    std::mt19937 random(7);
    int joined = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string cutFrom =
            withChecksum("$GPGGA," + std::to_string(100000 + random() % 135959) + ".00,3645." +
                         std::to_string(1000 + random() % 9000) + ",S,12203." +
                         std::to_string(1000 + random() % 9000) + ",W,1,08,0.9,545.4,M,46.9,M,,");
        std::string body = "$GPHDT," + std::to_string(random() % 36000 / 100.0) + ",T";
        std::string line =
            cutFrom.substr(0, 7 + random() % (cutFrom.size() - 8)) + withChecksum(body);
        auto result = sentenceCheck(checksumMode::require).inspect(line, mapped);
        ASSERT_EQ(result.what, verdict::passed) << line;
        ASSERT_EQ(result.out, withChecksum(body)) << line;
        if (nmea::checksumValid(line)) ++joined;
    }
    EXPECT_GT(joined, 0) << "no joined line had a matching sum: the case is not exercised";
}

// The server reads its four sentences by position: one with fields missing or extra would put
// values where others belong, so it does not pass, whatever its checksum.
TEST(SentenceCheck, TheServersSentencesPassOnlyWithTheirNumberOfFields) {
    struct row {
        std::string body;
        verdict what;
    };
    const row rows[] = {
        {"$GPZDA,201530.00,04,07,2002,00,00", verdict::passed},
        {"$GPZDA,201530.00,04,07,2002", verdict::malformed},
        {"$GPZDA,201530.00,04,07,2002,00,00,", verdict::malformed},
        {"$GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", verdict::passed},
        {"$GPGGA,,,,,,0,,,,M,,M,,", verdict::passed},
        {"$GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,", verdict::malformed},
        {"$GNGGA,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", verdict::malformed},
        {"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K", verdict::passed},
        {"$GPVTG,,T,,M,,N,,K,N", verdict::passed},
        {"$GPVTG,054.7,T,034.4,M,005.5,N,010.2", verdict::malformed},
        {"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K,A,", verdict::malformed},
        {"$HEHDT,274.07,T", verdict::passed},
        {"$HEHDT,274.07", verdict::malformed},
        {"$HEHDT,274.07,T,", verdict::malformed},
        // Types the server does not read are not its to shape, nor a maker's own.
        {"$GPGSV,3,1,11", verdict::passed},
        {"$PSXN,20,1,0", verdict::passed},
        {"$GPGGAX,1", verdict::passed},
    };
    std::array<char, bridge::longestSentence> mapped;
    for (const row &r : rows) {
        for (checksumMode mode :
             {checksumMode::require, checksumMode::verify, checksumMode::ignore}) {
            EXPECT_EQ(sentenceCheck(mode).inspect(withChecksum(r.body), mapped).what, r.what)
                << r.body << " under mode " << static_cast<int>(mode);
        }
    }
    EXPECT_STREQ(bridge::verdictName(verdict::malformed), "malformed");
}

// Every captured sentence, as the instruments sent them, passes the checks whole.
TEST(SentenceCheck, EveryCapturedSentencePasses) {
    std::array<char, bridge::longestSentence> mapped;
    sentenceCheck check;
    int lines = 0;
    for (const char *name : {"ship-seapath.nmea", "ship-no-fix.nmea", "vehicle-simulated.nmea"}) {
        std::ifstream in(std::string(TOOLS_TEST_DATA_DIR) + "/" + name);
        ASSERT_TRUE(in) << name;
        for (std::string line; std::getline(in, line); ++lines) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto result = check.inspect(line, mapped);
            ASSERT_EQ(result.what, verdict::passed) << name << ": " << line;
            ASSERT_EQ(result.out, line);
        }
    }
    EXPECT_GT(lines, 1500);
}

TEST(SentenceCheck, MalformedRulesAndTypeListsAreRefused) {
    sentenceCheck check;
    std::string why;
    for (const char *bad : {"GN", "GN=", "=GP", "GNX=GP", "GN=G", "gn=GP", "GN=*", "**=GP"}) {
        EXPECT_FALSE(check.addTalkerRule(bad, why)) << bad;
        EXPECT_NE(why.find("--talker"), std::string::npos) << bad;
    }
    for (const char *bad : {"", "GGA,", ",GGA", "gga", "GGA,,HDT", "GGAGGAG"}) {
        EXPECT_FALSE(check.onlyTypes(bad, why)) << bad;
        EXPECT_NE(why.find("--only"), std::string::npos) << bad;
    }
}

}  // namespace
