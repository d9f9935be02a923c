// navcast as a program against the real server in this test's own network namespace, its
// stream read by the programs users have: gpsbabel, gpsd's gpsdecode and the Signal K parser.
// Then the faults: a client that never reads, a crowd of clients, the server going away, the
// vehicle going quiet, route files that are no route.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <thread>

#include "castTestKit.h"
#include "harness.h"
#include "toolRun.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> navcast(std::vector<std::string> args) {
    args.insert(args.begin(), NAVCAST_PATH);
    return args;
}

std::unique_ptr<e2e::process> startQuietServer() {
    e2e::process::options quiet;
    quiet.stdoutPath = "/dev/null";
    return e2e::startServer(quiet);
}

// A TCP connection to navcast's port, tried until it listens (bounded).
int connectTo(int port, std::chrono::milliseconds limit = 10s, int receiveBuffer = 0) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
        close(fd);
        std::this_thread::sleep_for(50ms);
    }
    return -1;
}

long long wallSeconds() {
    return static_cast<long long>(time(nullptr));
}

std::string hhmmss(long long t) {
    char text[16];
    std::snprintf(text, sizeof text, "%02lld%02lld%02lld.00", t / 3600 % 24, t / 60 % 60, t % 60);
    return text;
}

std::string withChecksum(const std::string &body) {
    unsigned sum = 0;
    for (char c : body.substr(1)) sum ^= static_cast<unsigned char>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return body + tail;
}

std::string zdaAt(long long t) {
    time_t tt = static_cast<time_t>(t);
    tm utc{};
    gmtime_r(&tt, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "$GPZDA,%s,%02d,%02d,%04d,00,00", hhmmss(t).c_str(),
                  utc.tm_mday, utc.tm_mon + 1, utc.tm_year + 1900);
    return withChecksum(text);
}

struct shipFix {
    long long t;
    double lat, lon;
};

// One second of the ship (ZDA, GGA, VTG, HDT) and of the vehicle (GGA) to the server.
void sendSecond(const e2e::udpClient &udp, const shipFix &ship, const shipFix &vehicle) {
    char text[256];
    udp.send(38002, zdaAt(ship.t));
    auto ddmm = [](double v, int width) {
        double a = std::fabs(v);
        char out[32];
        std::snprintf(out, sizeof out, "%0*d%09.6f", width, static_cast<int>(a),
                      (a - static_cast<int>(a)) * 60);
        return std::string(out);
    };
    std::snprintf(text, sizeof text, "$GPGGA,%s,%s,%c,%s,%c,2,09,0.9,12.1,M,,M,,",
                  hhmmss(ship.t).c_str(), ddmm(ship.lat, 2).c_str(), ship.lat < 0 ? 'S' : 'N',
                  ddmm(ship.lon, 3).c_str(), ship.lon < 0 ? 'W' : 'E');
    udp.send(38002, withChecksum(text));
    udp.send(38002, withChecksum("$GPVTG,271.0,T,,M,10.1,N,18.7,K,D"));
    udp.send(38002, withChecksum("$GPHDT,271.25,T"));
    std::snprintf(text, sizeof text, "$GPGGA,%s,%s,%c,%s,%c,1,08,0.9,850.25,M,,M,,",
                  hhmmss(vehicle.t).c_str(), ddmm(vehicle.lat, 2).c_str(),
                  vehicle.lat < 0 ? 'S' : 'N', ddmm(vehicle.lon, 3).c_str(),
                  vehicle.lon < 0 ? 'W' : 'E');
    udp.send(20289, withChecksum(text));
}

TEST(NavcastE2e, ChartProgramsReadTheShipAndTheVehicleFromTheStream) {
    auto server = startQuietServer();
    e2e::process cast(navcast({"--rate", "10", "--clock-tolerance", "30", "--vehicle-name",
                               "Hercules", "--vehicle-mmsi", "981234567"}));
    int fd = connectTo(10110);
    ASSERT_GE(fd, 0) << "navcast did not listen: " << e2e::howItEnded(cast);
    e2e::udpClient udp;
    long long start = wallSeconds();
    std::vector<shipFix> ships, vehicles;
    std::string stream;
    for (int i = 0; i < 6; ++i) {
        shipFix ship{start + i, -12.5 + i * 0.001, -45.123457 - i * 0.0005};
        shipFix vehicle{start + i, -12.500123 + i * 0.0002, -45.000321};
        ships.push_back(ship);
        vehicles.push_back(vehicle);
        sendSecond(udp, ship, vehicle);
        // Each second's sentences are read before the next is sent, so that no poll misses one.
        // The server takes the ship's and the vehicle's datagrams from two sockets in its own
        // order: the second is done when its fix has gone out from both.
        std::string fix = "$GPRMC," + hhmmss(ship.t) + ",A,";
        stream = e2e::readUntil(
            fd, stream,
            [&](const std::string &s) {
                return s.find(fix) != std::string::npos &&
                       s.rfind("," + hhmmss(vehicle.t) + ",T,") != std::string::npos &&
                       s.ends_with("\r\n");
            },
            10s);
        ASSERT_NE(stream.find(fix), std::string::npos) << stream;
    }
    close(fd);
    for (const auto &line : castTest::sentenceLines(stream)) {
        EXPECT_TRUE(castTest::checksumHolds(line)) << line;
    }

    // gpsbabel: the ship's track, one point per fix, where the server had it.
    toolsE2e::tempDir dir;
    std::string capture = dir.write("capture.nmea", stream);
    std::string track =
        castTest::runWithInput("gpsbabel -t -i nmea -f " + capture + " -o unicsv,utc=0 -F -", "");
    std::erase(track, '\r');
    auto rows = toolsE2e::splitLines(track);
    ASSERT_EQ(rows.size(), ships.size() + 1) << track << "\n" << stream;
    for (std::size_t i = 0; i < ships.size(); ++i) {
        auto cells = toolsE2e::nmeaFields(rows[i + 1]);
        ASSERT_GE(cells.size(), 3u) << rows[i + 1];
        EXPECT_NEAR(std::stod(cells[1]), ships[i].lat, 1e-6) << rows[i + 1];
        EXPECT_NEAR(std::stod(cells[2]), ships[i].lon, 1e-6) << rows[i + 1];
        EXPECT_EQ(cells.back(), hhmmss(ships[i].t).substr(0, 2) + ":" +
                                    hhmmss(ships[i].t).substr(2, 2) + ":" +
                                    hhmmss(ships[i].t).substr(4, 2))
            << rows[i + 1];
    }

    // gpsdecode: every AIS message is the vehicle, with its name and type.
    std::string ais;
    for (const auto &line : castTest::sentenceLines(stream)) {
        if (line.starts_with("!AIVDM")) ais += line + "\r\n";
    }
    std::string decodedText = castTest::runWithInput("gpsdecode -j", ais);
    std::size_t positions = 0, statics = 0;
    for (const auto &line : toolsE2e::splitLines(decodedText)) {
        auto d = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(d.is_discarded()) << line;
        EXPECT_EQ(d["mmsi"], 981234567);
        if (d["type"] == 5) {
            ++statics;
            EXPECT_EQ(d["shipname"], "HERCULES");
            EXPECT_EQ(d["shiptype"], 33);
        } else {
            ASSERT_EQ(d["type"], 1);
            ASSERT_LT(positions, vehicles.size());
            EXPECT_NEAR(d["lat"].get<double>(), vehicles[positions].lat, 1.0 / 1200000 + 1e-6);
            EXPECT_NEAR(d["lon"].get<double>(), vehicles[positions].lon, 1.0 / 1200000 + 1e-6);
            ++positions;
        }
    }
    EXPECT_EQ(positions, vehicles.size()) << decodedText;
    EXPECT_GE(statics, 1u) << decodedText;  // one, or more on a machine slow enough for 30 s

    // The Signal K parser: the ship's position, heading, course and speed, and the vehicle as
    // an AIS vessel with its name.
    std::string script = dir.write("deltas.js", R"(
const Parser = require(process.argv[2] + '/node_modules/@signalk/nmea0183-signalk')
const parser = new Parser()
const text = require('fs').readFileSync(process.argv[3], 'utf8')
for (const line of text.split('\r\n')) {
  if (!line) continue
  const delta = parser.parse(line)
  if (delta) console.log(JSON.stringify(delta))
}
)");
    std::string deltas =
        castTest::runWithInput("node " + script + " '" SIGNALK_DIR "' " + capture, "");
    std::map<std::string, nlohmann::json> own, vessel;
    for (const auto &line : toolsE2e::splitLines(deltas)) {
        auto d = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(d.is_discarded()) << line;
        bool other = d.contains("context");
        if (other) {
            EXPECT_EQ(d["context"], "vessels.urn:mrn:imo:mmsi:981234567");
        }
        for (const auto &u : d["updates"]) {
            for (const auto &v : u["values"]) {
                std::string path = v["path"];
                if (path.empty()) {
                    for (auto it = v["value"].begin(); it != v["value"].end(); ++it) {
                        (other ? vessel : own)[it.key()] = it.value();
                    }
                } else {
                    (other ? vessel : own)[path] = v["value"];
                }
            }
        }
    }
    ASSERT_TRUE(own.count("navigation.position")) << deltas;
    EXPECT_NEAR(own["navigation.position"]["latitude"].get<double>(), ships.back().lat, 1e-6);
    EXPECT_NEAR(own["navigation.position"]["longitude"].get<double>(), ships.back().lon, 1e-6);
    EXPECT_NEAR(own["navigation.headingTrue"].get<double>(), 271.25 * M_PI / 180, 1e-6);
    EXPECT_NEAR(own["navigation.speedOverGround"].get<double>(), 10.1 * 1852 / 3600, 1e-3);
    ASSERT_TRUE(own["navigation.courseOverGroundTrue"].is_number()) << deltas;
    EXPECT_EQ(vessel["name"], "HERCULES");
    EXPECT_EQ(vessel["mmsi"], "981234567");
    ASSERT_TRUE(vessel.count("navigation.position")) << deltas;
    EXPECT_NEAR(vessel["navigation.position"]["latitude"].get<double>(), vehicles.back().lat, 1e-5);

    cast.signal(SIGTERM);
    EXPECT_EQ(cast.waitExit(5000ms), 0) << cast.err();
}

TEST(NavcastE2e, ANeverReadingClientIsDroppedAndTheReadersGetEverySentence) {
    auto server = startQuietServer();
    e2e::process replay(toolsE2e::navreplay({"--simulate", "--rate", "10"}));
    e2e::process cast(
        navcast({"--rate", "10", "--clock-tolerance", "60", "--client-queue", "4096"}));
    int first = connectTo(10110);
    ASSERT_GE(first, 0) << e2e::howItEnded(cast);
    int never = connectTo(10110, 10s, 2048);
    int second = connectTo(10110);
    ASSERT_GE(never, 0);
    ASSERT_GE(second, 0);
    // navcast's sockets: the listener, the query socket and the three clients. The one that
    // never reads cannot see its end (the end waits behind the bytes it never takes): the drop
    // shows as one socket fewer.
    std::size_t withAll = 0;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         withAll < 5 && std::chrono::steady_clock::now() < until;) {
        withAll = e2e::socketDescriptors(cast.pid()).size();
    }
    // Both readers read until navcast has dropped the one that never reads, and a while on.
    std::string a, b;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    bool dropped = false;
    while (std::chrono::steady_clock::now() < deadline) {
        a = e2e::readUntil(
            first, a, [](const std::string &) { return false; }, 200ms);
        b = e2e::readUntil(
            second, b, [](const std::string &) { return false; }, 200ms);
        if (!dropped) dropped = e2e::socketDescriptors(cast.pid()).size() == withAll - 1;
        if (dropped && a.size() > 20000) break;
    }
    EXPECT_TRUE(dropped) << "the client that never read is still served";
    ASSERT_TRUE(cast.alive()) << e2e::howItEnded(cast);
    // The second reader's stream is the first's from where it joined, with nothing missing;
    // it starts with the latest of each sentence, which the first had long before.
    std::size_t join = b.find("\r\n$GPRMC", b.find("$GPRMC") + 1);
    ASSERT_NE(join, std::string::npos) << b.substr(0, 500);
    std::string common = b.substr(join + 2, 10000);
    EXPECT_NE(a.find(common), std::string::npos) << "a reader missed sentences";
    // And the ZDA times it got rise without a gap.
    long long last = -1, gaps = 0;
    for (const auto &line : castTest::sentenceLines(a)) {
        if (!line.starts_with("$GPZDA")) continue;
        long long t = toolsE2e::nmeaSecondsOfDay(toolsE2e::nmeaFields(line)[1]);
        if (last >= 0 && t - last > 3) ++gaps;
        last = t;
    }
    EXPECT_EQ(gaps, 0) << "ZDA times skipped in the reader's stream";
    close(first);
    close(second);
    close(never);
    cast.signal(SIGTERM);
    EXPECT_EQ(cast.waitExit(5000ms), 0);
    EXPECT_NE(cast.err().find("dropped client 127.0.0.1:"), std::string::npos) << cast.err();
}

TEST(NavcastE2e, ACrowdOfClientsComesAndGoesTheServerGoesAwayAndTheVehicleFallsQuiet) {
    auto server = startQuietServer();
    e2e::process cast(navcast({"--rate", "10", "--max-age", "2", "--clock-tolerance", "30",
                               // A reply slowed by a busy machine is no outage here.
                               "--timeout", "1"}));
    e2e::udpClient udp;
    long long start = wallSeconds();
    int reader = connectTo(10110);
    ASSERT_GE(reader, 0) << e2e::howItEnded(cast);
    sendSecond(udp, {start, 10, 20}, {start, 10.001, 20});
    std::string seen = e2e::readUntil(
        reader, "", [](const std::string &s) { return s.find("TLL") != std::string::npos; }, 10s);
    ASSERT_NE(seen.find("TLL"), std::string::npos) << seen;

    // 200 clients connect, some read a little, all leave; navcast goes on.
    std::vector<int> crowd;
    for (int i = 0; i < 200; ++i) {
        int fd = connectTo(10110, 5s);
        ASSERT_GE(fd, 0) << i;
        crowd.push_back(fd);
    }
    for (std::size_t i = 0; i < crowd.size(); i += 10) {
        e2e::readUntil(
            crowd[i], "", [](const std::string &s) { return !s.empty(); }, 2s);
    }
    for (int fd : crowd) close(fd);
    ASSERT_TRUE(cast.alive()) << e2e::howItEnded(cast);

    // The vehicle falls quiet: its reports stop, said once; the ship goes on.
    for (int i = 1; i <= 4; ++i) {
        udp.send(38002, zdaAt(wallSeconds()));
        std::this_thread::sleep_for(1s);
    }
    std::string quiet = e2e::readUntil(
        reader, "", [](const std::string &) { return false; }, 1s);
    // Its last reports may still be on their way when the wait begins; none after the notice.
    std::size_t lastTarget = quiet.rfind("TLL");
    std::size_t lastShip = quiet.rfind("$GPZDA");
    ASSERT_NE(lastShip, std::string::npos) << quiet;
    EXPECT_TRUE(lastTarget == std::string::npos || lastTarget < lastShip) << quiet;

    // The server goes away and comes back: nothing meanwhile, then the stream again.
    server->stop();
    std::this_thread::sleep_for(1s);
    server = startQuietServer();
    long long back = wallSeconds();
    sendSecond(udp, {back, 10.01, 20}, {back, 10.011, 20});
    std::string after = e2e::readUntil(
        reader, "", [](const std::string &s) { return s.find("TLL") != std::string::npos; }, 10s);
    EXPECT_NE(after.find("TLL"), std::string::npos) << after;
    EXPECT_NE(after.find("$GPRMC"), std::string::npos) << after;
    close(reader);

    cast.signal(SIGTERM);
    ASSERT_EQ(cast.waitExit(5000ms), 0);
    std::string err = cast.err();
    auto count = [&](const std::string &text) {
        std::size_t n = 0;
        for (std::size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("the vehicle data are stale (its last fix is"), 1u) << err;
    // Its return, once. (Its first fix is said too when navcast polled before it came.)
    std::size_t fell = err.find("the vehicle data are stale (its last fix is");
    ASSERT_NE(fell, std::string::npos) << err;
    std::size_t returned = err.find("the vehicle data are fresh again", fell);
    EXPECT_NE(returned, std::string::npos) << err;
    EXPECT_EQ(err.find("the vehicle data are fresh again", returned + 1), std::string::npos) << err;
    // Said again only when the reason changes: a query the dying server never answered is
    // "no reply in time" before the refusals.
    EXPECT_GE(count("no record from 127.0.0.1:8080"), 1u) << err;
    EXPECT_LE(count("no record from 127.0.0.1:8080"), 2u) << err;
    EXPECT_EQ(count("records from 127.0.0.1:8080 again"), 1u) << err;
}

TEST(NavcastE2e, UdpOutputsCarryTheirOwnStreamsOneSentenceADatagram) {
    auto server = startQuietServer();
    toolsE2e::datagramSink ais(10120), shipAndOverlay(10121);
    e2e::process cast(navcast({"--rate", "10", "--clock-tolerance", "30", "--talker", "IN", "--udp",
                               "127.0.0.1:10120@ais", "--udp", "127.0.0.1:10121@ship,overlay",
                               "--overlay", "ROV {lat:deg}"}));
    e2e::udpClient udp;
    long long now = wallSeconds();
    // Sent until navcast has polled: it starts with no record to publish.
    std::vector<std::string> got;
    for (int i = 0; i < 20 && got.empty(); ++i) {
        sendSecond(udp, {now, 10, 20}, {now, 10.001, 20});
        got = ais.receive(4, 500ms);
    }
    ASSERT_FALSE(got.empty()) << e2e::howItEnded(cast);
    for (const auto &d : got) {
        EXPECT_TRUE(d.starts_with("!AIVDM,") && d.ends_with("\r\n")) << d;
        EXPECT_EQ(d.find("\r\n"), d.size() - 2) << "one sentence a datagram: " << d;
    }
    auto other = shipAndOverlay.receive(12, 2000ms);
    bool sawShip = false, sawOverlay = false;
    for (const auto &d : other) {
        EXPECT_EQ(d.find("\r\n"), d.size() - 2) << d;
        EXPECT_EQ(d.find("AIVDM"), std::string::npos) << d;
        EXPECT_EQ(d.find("TLL"), std::string::npos) << d;
        if (d.starts_with("$INGGA,")) sawShip = true;
        if (d == "ROV 10.001000\r\n") sawOverlay = true;
    }
    EXPECT_TRUE(sawShip && sawOverlay) << other.size() << " datagrams";
    cast.signal(SIGINT);
    EXPECT_EQ(cast.waitExit(5000ms), 0) << cast.err();
}

TEST(NavcastE2e, RouteFilesThatAreNoRouteAreUsageErrors) {
    toolsE2e::tempDir dir;
    struct badRoute {
        const char *name, *text, *says;
    };
    for (const badRoute &r : std::vector<badRoute>{
             {"empty.csv", "", "no route points"},
             {"one.csv", "lat,lon\n-22.0,-17.9\n", "at least two distinct points"},
             {"same.csv", "-22.0,-17.9\n-22.0,-17.9\n", "at least two distinct points"},
             {"words.csv", "-22.0,-17.9\n-22.1,east\n", "line 2 is not latitude,longitude"},
             {"far.csv", "-22.0,-17.9\n-122.1,-18\n", "point 2 is no position on Earth"},
             {"empty.gpx", "<gpx><rte></rte></gpx>", "no route points"},
             {"bad.gpx", "<gpx><rte><rtept lat=\"x\" lon=\"1\"/></rte></gpx>",
              "<rtept> number 1 has no readable lat and lon"},
         }) {
        std::string path = dir.write(r.name, r.text);
        auto result = toolsE2e::runTool(navcast({"--route", path}), 10s);
        EXPECT_EQ(result.status, 2) << r.name << ": " << result.err;
        EXPECT_NE(result.err.find(r.says), std::string::npos) << r.name << ": " << result.err;
    }
    auto missing = toolsE2e::runTool(navcast({"--route", dir.path("none.csv")}), 10s);
    EXPECT_EQ(missing.status, 2) << missing.err;
    EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
}

}  // namespace
