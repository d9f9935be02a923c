// Every path a line can take through the checks, and the talker mapping with its checksum.
#include "bridge/sentenceCheck.h"

#include <gtest/gtest.h>

#include <cctype>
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
        // The checksum is at the first '*': digits after a later one do not count.
        {"$HEHDT,271.5*,T" + hdt.substr(hdt.size() - 3), marked, verdict::badChecksum,
         verdict::badChecksum, verdict::passed},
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
