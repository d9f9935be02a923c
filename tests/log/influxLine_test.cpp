// Rows as InfluxDB line protocol, and where the credentials come from.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "log/influxSender.h"
#include "log/recordReader.h"
#include "logTestKit.h"

namespace {

using namespace logTest;

TEST(InfluxLine, OneLinePerRowWithTypedFieldsAndTheReceiveTime) {
    tempFolder dir;
    std::int64_t at = utcMicros(2026, 3, 5, 12, 0, 0.25);
    fixValues f{at / 1000000, 0, -12.5, 130.25, 2, 0, 0, 0, 0};
    writeRows(dir.path(), {rowFor(at, f)});
    influxOptions o;
    o.measurement = "nav data";
    o.shipName = "R/V Tavrin, 2=two";
    std::string series = navlog::seriesKey(o);
    EXPECT_EQ(series, "nav\\ data,ship=R/V\\ Tavrin\\,\\ 2\\=two");
    std::string line;
    std::string why;
    ASSERT_TRUE(navlog::readRows(
        dir.path(), {}, navlog::columnList().substr(2),
        [&](sqlite3_stmt *s) { line = navlog::lineFor(s, 1, series); }, why))
        << why;
    // NO_ITEM channels and the unknown ages (times of 0) are left out; integers carry "i".
    EXPECT_EQ(line, series +
                        " LOGHOST.SYSTEM.UTC=1772712000i,SHIP.GPS.TIME=0i,SHIP.GPS.LAT=-12.5,"
                        "SHIP.GPS.LON=130.25,SHIP.GPS.DIFFERENTIAL=2i,"
                        "SHIP.GPS.HORIZONTAL_VELOCITY=5.5,SHIP.GPS.HDOP=0.9,"
                        "SHIP.GYRO.DEGREES.UTC=0i,SHIP.GYRO.DEGREES=90,ROV.POSITION.LAT.UTC=0,"
                        "ROV.POSITION.LAT=0,ROV.POSITION.LON=0,ROV.KELTO.DEPTH=0,"
                        "LOGHOST.SYSTEM.CLOCKTIME.YEAR=2026i,LOGHOST.SYSTEM.CLOCKTIME.YEARDAY=63i,"
                        "LOGHOST.SYSTEM.CLOCKTIME.TIMESTRING=\"Thu Mar  5 12:00:00 2026\","
                        "LOGHOST.SYSTEM.CLOCKTIME.TIMEZONE=\"+0\" " +
                        std::to_string(at) + "\n");
}

TEST(InfluxLine, CredentialsComeFromTheFileOrElseTheEnvironment) {
    tempFolder dir;
    struct fileCase {
        const char *text;
        bool ok;
        const char *token, *user, *password;
    } cases[] = {
        {"token=abc123\n", true, "abc123", "", ""},
        {"user=ship\npassword=s3cret=x\n", true, "", "ship", "s3cret=x"},
        {"# nothing\n", false, "", "", ""},
    };
    for (const auto &c : cases) {
        std::string file = dir.path() + "/credentials";
        std::ofstream(file) << c.text;
        navlog::influxCredentials got;
        std::string why;
        EXPECT_EQ(navlog::readCredentials(file, got, why), c.ok) << c.text;
        EXPECT_EQ(got.token, c.token) << c.text;
        EXPECT_EQ(got.user, c.user) << c.text;
        EXPECT_EQ(got.password, c.password) << c.text;
    }
    setenv("INFLUX_TOKEN", "from-env", 1);
    navlog::influxCredentials got;
    std::string why;
    EXPECT_TRUE(navlog::readCredentials("", got, why));
    EXPECT_EQ(got.token, "from-env");
    unsetenv("INFLUX_TOKEN");
    EXPECT_FALSE(navlog::readCredentials(dir.path() + "/absent", got, why));
}

// Used, as ssh uses a config others may read, but said, so that it gets fixed.
TEST(InfluxLine, CredentialsOtherUsersMayReadAreUsedWithAWarning) {
    tempFolder dir;
    std::string file = dir.path() + "/credentials";
    std::ofstream(file) << "token=abc123\n";
    for (mode_t mode : {0600, 0400, 0640, 0604, 0620, 0644}) {
        chmod(file.c_str(), mode);
        navlog::influxCredentials got;
        std::string why, warning;
        EXPECT_TRUE(navlog::readCredentials(file, got, why, &warning)) << why;
        EXPECT_EQ(got.token, "abc123");
        bool private_ = (mode & 077) == 0;
        EXPECT_EQ(warning.empty(), private_) << std::oct << mode << ": " << warning;
        if (!private_) {
            EXPECT_NE(warning.find("chmod 600"), std::string::npos) << warning;
        }
    }
}

TEST(InfluxLine, AnAddressIsCheckedAtOnceAndItsPasswordNeverShown) {
    struct urlCase {
        const char *url;
        bool ok;
    } cases[] = {
        {"http://127.0.0.1:8086", true},
        {"https://shore.example/influx/", true},
        {"http://nav:s3cret@shore.example:8086", true},
        {"http//shore.example:8086", false},
        {"shore.example:8086", false},
        {"ftp://shore.example", false},
        {"http://", false},
        {"http://shore.example:99999", false},
        {"http://shore.example:8086/?db=nav", false},
        {"http://shore.example:8086#x", false},
        {"http://nav:s3cret@[::1", false},
    };
    for (const auto &c : cases) {
        std::string why;
        EXPECT_EQ(navlog::checkInfluxUrl(c.url, why), c.ok) << c.url << ": " << why;
        EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
        EXPECT_EQ(navlog::displayUrl(c.url).find("s3cret"), std::string::npos) << c.url;
    }
    EXPECT_EQ(navlog::displayUrl("http://nav:s3cret@shore.example:8086"),
              "http://nav:***@shore.example:8086/");
    // An address without a password is named as given: the outbox knows it by that name.
    EXPECT_EQ(navlog::displayUrl("http://127.0.0.1:8086"), "http://127.0.0.1:8086");
}

// Exit status and standard error of navlog, stopped by `timeout` should it start recording.
std::pair<int, std::string> navlogRun(const std::string &args) {
    return commandRun("timeout -s KILL 20 '" NAVLOG_PATH "' " + args + " 2>&1");
}

TEST(InfluxLine, AMalformedAddressIsAUsageErrorBeforeAnythingIsRecorded) {
    tempFolder dir;
    for (const char *url : {"http//shore.example:8086", "'http://nav:s3cret@[::1'"}) {
        auto [status, err] = navlogRun("--dir " + dir.path() + " --port 1 --influx " + url);
        EXPECT_EQ(status, 2) << err;
        EXPECT_NE(err.find("--influx"), std::string::npos) << err;
        EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    }
    EXPECT_TRUE(navlog::listDays(dir.path()).empty());
}

}  // namespace
