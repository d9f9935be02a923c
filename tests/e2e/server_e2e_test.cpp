// The real server binary on its real ports, each test in a network namespace of its own.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <thread>

#include "harness.h"

namespace {

using namespace e2e;

// The fixed ports the server binds: ship sentences, vehicle sentences, and header and status
// queries.
constexpr int shipPort = 38002;
constexpr int rovPort = 20289;
constexpr int queryPort = 8080;

// The exact reply to HEADER: 26 names, one for each record field in order, so field 10 is
// SHIP.GYRO.DEGREES and field 17 is ROV.KELTO.DEPTH, the two that most tests wait on.
const std::string header =
    "LOGHOST.SYSTEM.UTC,SHIP.GPS.TIME,ROV.PRESSURE,ROV.CTD.PRESSURE,SHIP.GPS.LAT,SHIP.GPS.LON,"
    "SHIP.GPS.DIFFERENTIAL,SHIP.GPS.HORIZONTAL_VELOCITY,SHIP.GPS.HDOP,SHIP.GYRO.DEGREES.UTC,"
    "SHIP.GYRO.DEGREES,SHIP.WIND.TRUE_SPEED.UTC,SHIP.WIND.TRUE_SPEED,SHIP.WIND.TRUE_DIRECTION,"
    "ROV.POSITION.LAT.UTC,ROV.POSITION.LAT,ROV.POSITION.LON,ROV.KELTO.DEPTH,ROV.HEADING,ROV.PITCH,"
    "ROV.ROLL,ROV.ALTITUDE,LOGHOST.SYSTEM.CLOCKTIME.YEAR,LOGHOST.SYSTEM.CLOCKTIME.YEARDAY,"
    "LOGHOST.SYSTEM.CLOCKTIME.TIMESTRING,LOGHOST.SYSTEM.CLOCKTIME.TIMEZONE";

// Whole seconds of wall-clock time, the unit of the record's first field, so values taken before
// and after a query bracket that field.
std::int64_t now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Checks the fixed parts of a record and returns its fields; none when it has not 26.
std::vector<std::string> checkedRecord(const std::string &record, std::int64_t before,
                                       std::int64_t after) {
    auto f = splitFields(record);
    EXPECT_EQ(f.size(), recordFields) << record;
    // Returning nothing lets callers stop with ASSERT_EQ on the size rather than index past the
    // end.
    if (f.size() != recordFields) return {};
    std::int64_t clock = std::stoll(f[0]);
    EXPECT_GE(clock, before);
    EXPECT_LE(clock, after);
    // Fields that no sentence sent here feeds: the vehicle pressures, the wind, and the vehicle's
    // heading, attitude and altitude.
    for (int i : {2, 3, 11, 12, 13, 18, 19, 20, 21}) EXPECT_EQ(f[i], "NO_ITEM") << i;
    EXPECT_EQ(f[1], f[9]);
    EXPECT_EQ(f[25], "+0");
    // Only the length of the time string is fixed; its text follows the clock.
    EXPECT_EQ(f[24].size(), 24u);
    return f;
}

// A heading to the ship port and a depth to the vehicle port from client, then status queries
// until the record shows both: all three sockets hear the client's address.
void expectHeardOnEveryPort(process &server, const udpClient &client) {
    // HDT's first field feeds field 10 as "91.500000"; GGA's tenth field, here -5, feeds field 17.
    client.send(shipPort, "$GPHDT,91.5,T");
    client.send(rovPort, "$GPGGA,120000,3636.1234,N,12152.1234,W,1,08,0.9,-5");
    // One client sends to all three ports and sees both values, which shows that each socket
    // accepts that client's address.
    queryUntil(server, client, "the heading 91.5 and the depth -5",
               [](const auto &f) { return f[10] == "91.500000" && f[17] == "-5.000000"; });
}

TEST(ServerEndToEnd, AnswersHeaderAndStatusQueries) {
    auto server = startServer();
    udpClient client;

    client.send(queryPort, "HEADER");
    EXPECT_EQ(client.receive().value_or("<none>"), header);
    EXPECT_TRUE(server->waitForStdout("sending header to client\n"));
    // The console line gives the datagram's length in bytes: "HEADER" is 6, so it reads "client
    // 6".
    EXPECT_EQ(server->out(), "Received message from client 6\nsending header to client\n");

    std::int64_t before = now();
    // "status please" is 13 bytes, which gives the "client 13" line below; a query that is not
    // HEADER gets a record.
    client.send(queryPort, "status please");
    auto record = client.receive().value_or("<none>");
    std::int64_t after = now();
    auto f = checkedRecord(record, before, after);
    ASSERT_EQ(f.size(), recordFields);
    // Everything after the clock with nothing received yet is zero or NO_ITEM; fields 22 to 24
    // follow the clock, so they are taken from the record itself.
    EXPECT_EQ(record.substr(record.find(',')),
              ",0,NO_ITEM,NO_ITEM,0.000000,0.000000,0,0.000000,0.000000,0,0.000000,NO_ITEM,"
              "NO_ITEM,NO_ITEM,0.000000,0.000000,0.000000,0.000000,NO_ITEM,NO_ITEM,NO_ITEM,"
              "NO_ITEM," +
                  f[22] + "," + f[23] + "," + f[24] + ",+0");

    // The record line waits in the buffer until the next flush, which the next query brings.
    EXPECT_TRUE(server->waitForStdout("client 13\n"));
    client.send(queryPort, "HEADER");
    client.receive();
    // The record line appears only after the second HEADER query's lines start, which shows when
    // it was flushed.
    EXPECT_TRUE(server->waitForStdout(record + "\nReceived message from client 6\nsending header"));
    EXPECT_EQ(server->out(),
              "Received message from client 6\nsending header to client\n"
              "Received message from client 13\n" +
                  record + "\nReceived message from client 6\nsending header to client\n");
}

TEST(ServerEndToEnd, ShipSentencesReachTheRecord) {
    auto server = startServer();
    udpClient client;
    client.send(shipPort, "$GPZDA,201530.00,04,07,2002,00,00*60\r\n");
    client.send(shipPort, "$GPGGA,123519,3352.128,S,15112.558,W,2,08,0.9,545.4,M,46.9,M,,*47\r\n");
    client.send(shipPort, "$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48\r\n");
    client.send(shipPort, "$GPHDT,274.07,T*03\r\n");
    // HDT is sent last, so once the heading shows, the earlier ship sentences on the same port
    // have been read as well.
    auto f =
        queryUntil(*server, client, "a heading", [](const auto &f) { return f[10] != "0.000000"; });
    ASSERT_EQ(f.size(), recordFields);
    // The ZDA sentence's time and date in Unix seconds; field 9, the gyro time, carries the same
    // value.
    EXPECT_EQ(f[1], "1025813730");
    // 3352.128 S is 33 + 52.128/60 = 33.8688, negative for south; 15112.558 W gives -(151 +
    // 12.558/60) = -151.2093.
    EXPECT_EQ(f[4], "-33.868800");
    EXPECT_EQ(f[5], "-151.209300");
    // GGA's fix-quality field; VTG's 5.5 knots and GGA's HDOP 0.9 follow.
    EXPECT_EQ(f[6], "2");
    EXPECT_EQ(f[7], "5.500000");
    EXPECT_EQ(f[8], "0.900000");
    EXPECT_EQ(f[9], "1025813730");
    EXPECT_EQ(f[10], "274.070000");
    EXPECT_TRUE(server->waitForStdout("zda:1025813730 system:"));
}

TEST(ServerEndToEnd, VehicleSentencesAreEchoedAndReachTheRecord) {
    auto server = startServer();
    udpClient client;
    const std::string sentence =
        "$GPGGA,123456.00,3636.1234,N,12152.1234,W,1,08,0.9,-250.3,M,-32.1,M,,*5C\r\n";
    std::int64_t before = now();
    client.send(rovPort, sentence);
    // The vehicle datagram is echoed to the console byte for byte, line end included.
    EXPECT_TRUE(server->waitForStdout(sentence));
    auto f = queryUntil(*server, client, "a vehicle depth",
                        [](const auto &f) { return f[17] != "0.000000"; });
    ASSERT_EQ(f.size(), recordFields);
    // 3636.1234 N is 36 + 36.1234/60 = 36.602057; 12152.1234 W is -(121 + 52.1234/60) =
    // -121.868723.
    EXPECT_EQ(f[15], "36.602057");
    EXPECT_EQ(f[16], "-121.868723");
    EXPECT_EQ(f[17], "-250.300000");
    // 12:34:56 on the UTC day nearest the clock.
    std::int64_t fix = std::stoll(f[14]);
    EXPECT_EQ(f[14], std::to_string(fix) + ".000000");
    // 123456.00 is 12*3600 + 34*60 + 56 = 45296 seconds into the day.
    EXPECT_EQ(fix % 86400, 45296);
    // The chosen day lies within half a day (43200 s) of the clock, with 5 s of slack.
    EXPECT_LE(std::llabs(fix - before), 43200 + 5);
}

TEST(ServerEndToEnd, ThreeWaitingDatagramsAreServedQueryFirst) {
    auto server = startServer();
    udpClient client;
    // Held still while all three arrive, the server finds them together in one wait.
    server->pause();
    const std::string vehicle = "$GPGGA,120000,3636.1234,N,12152.1234,W,1,08,0.9,-7.5";
    client.send(rovPort, vehicle);
    client.send(shipPort, "$GPZDA,201530.00,04,07,2002,00,00");
    client.send(queryPort, "q");
    for (int port : {rovPort, shipPort, queryPort}) {
        // Resuming before each datagram is queued could let the server see them in separate waits.
        ASSERT_TRUE(udpDatagramWaiting(port, 10s)) << "nothing waits on port " << port;
    }
    std::int64_t before = now();
    server->resume();
    auto record = client.receive().value_or("<none>");
    auto f = splitFields(record);
    ASSERT_EQ(f.size(), recordFields) << record;
    // The query was answered before the ship and vehicle datagrams were decoded, so the record has
    // neither the date nor the depth.
    EXPECT_EQ(f[1], "0");  // built before the date was decoded
    EXPECT_EQ(f[17], "0.000000");
    // The console shows the same order: the query's lines, the ship's date line, and then
    // the vehicle's echo.
    ASSERT_TRUE(server->waitForStdout(vehicle));
    const std::string &out = server->out();
    const std::string head =
        "Received message from client 1\n" + record + "\nzda:1025813730 system:";
    ASSERT_EQ(out.substr(0, head.size()), head) << out;
    std::size_t lineEnd = out.find('\n', head.size());
    ASSERT_NE(lineEnd, std::string::npos) << out;
    // The number after "system:" is the server's clock when it decoded the date, so it must lie
    // between the resume and now.
    std::int64_t clock = std::stoll(out.substr(head.size(), lineEnd - head.size()));
    EXPECT_GE(clock, before);
    EXPECT_LE(clock, now());
    // The vehicle string has no line end, so its echo ends the output.
    EXPECT_EQ(out.substr(lineEnd + 1), vehicle);

    f = queryUntil(*server, client, "the date", [](const auto &f) { return f[1] == "1025813730"; });
    ASSERT_EQ(f.size(), recordFields);
    EXPECT_EQ(f[17], "-7.500000");
}

TEST(ServerEndToEnd, EmptyFullAndOverlongDatagramsOnEachPort) {
    auto server = startServer();
    udpClient client;
    std::string head = "$GPGGA,120000,3636.1234,N,12152.1234,W,1,08,0.9,";
    // Exactly 1024 bytes: the GGA head, zeros, then "42", so the depth field reads as 42.
    std::string full = head + std::string(1024 - head.size() - 2, '0') + "42";

    client.send(rovPort, "");
    client.send(shipPort, "");
    // Had the five extra bytes been read, the depth would be 4299999; the check on field 17 below
    // expects 42.
    client.send(rovPort, full + "99999");  // only the first 1024 bytes arrive
    EXPECT_TRUE(server->waitForStdout(full));
    // The two empty datagrams print nothing, so the output is only the full datagram's echo.
    EXPECT_EQ(server->out(), full);

    // "$GPHDT," is 7 bytes; 1015 spaces and "12" end at byte 1024, so "345" is dropped and the
    // heading reads 12.
    client.send(shipPort, "$GPHDT," + std::string(1024 - 7 - 2, ' ') + "12" + "345");
    auto f =
        queryUntil(*server, client, "a heading", [](const auto &f) { return f[10] != "0.000000"; });
    ASSERT_EQ(f.size(), recordFields);
    EXPECT_EQ(f[10], "12.000000");
    EXPECT_EQ(f[17], "42.000000");

    client.send(queryPort, "");
    auto reply = client.receive().value_or("<none>");
    EXPECT_EQ(splitFields(reply).size(), recordFields) << reply;
    // 5006 bytes starting with "HEADER": only 1024 are read and logged as "client 1024", and the
    // reply is still the header.
    client.send(queryPort, "HEADER" + std::string(5000, '!'));
    EXPECT_EQ(client.receive().value_or("<none>"), header);
    EXPECT_TRUE(server->waitForStdout("client 1024\nsending header to client\n"));
    // The empty query above is logged with length 0.
    EXPECT_NE(server->out().find("Received message from client 0\n"), std::string::npos);
}

TEST(ServerEndToEnd, VehicleEchoCarriesEveryByteAroundAZero) {
    auto server = startServer();
    udpClient client;
    // The literal has a zero byte after the S; sizeof raw - 1 drops only the terminating zero, so
    // the datagram keeps the inner one.
    const char raw[] = "$GPGGA,120000,3636.1234,S\0,12152.1234,W,1,08,0.9,-250.3\r\n";
    const std::string datagram(raw, sizeof raw - 1);
    client.send(rovPort, datagram);
    EXPECT_TRUE(server->waitForStdout("-250.3\r\n"));
    EXPECT_EQ(server->out(), datagram);
    auto f = queryUntil(*server, client, "a vehicle latitude",
                        [](const auto &f) { return f[15] != "0.000000"; });
    ASSERT_EQ(f.size(), recordFields);
    // Decoding stops at the zero: the latitude before it is read (negative for S), while the
    // longitude and depth after it stay zero.
    EXPECT_EQ(f[15], "-36.602057");
    EXPECT_EQ(f[16], "0.000000");
    EXPECT_EQ(f[17], "0.000000");
}

TEST(ServerEndToEnd, EachTakenPortEndsStartUpWithBindFailed) {
    for (int port : {shipPort, rovPort, queryPort}) {
        // The socket holds the port for the whole run, so the server's bind of that one port
        // fails.
        int taken = occupyUdpPort(port);
        ASSERT_GE(taken, 0);
        process server({serverPath()});
        // startServer is not used because it waits for the query port; here the server must exit
        // by itself with status 1 and print nothing.
        EXPECT_EQ(server.waitExit(), 1) << port;
        EXPECT_EQ(server.err(), "bind failed: Address already in use\n") << port;
        EXPECT_EQ(server.readStdout(1, 100ms), "") << port;
        // Closed before the next port is tried, so only one port is taken at a time.
        close(taken);
    }
}

TEST(ServerEndToEnd, ServesSocketsBeyondTheFirstTenDescriptors) {
    // Descriptors 3 to 12 are taken when the server starts, so its sockets get 13 and up.
    process::options opts;
    opts.takenBelow = 13;
    auto server = startServer(opts);
    ASSERT_TRUE(server->alive());
    auto sockets = socketDescriptors(server->pid());
    EXPECT_EQ(sockets.size(), 3u);
    // All three sockets sit at 13 or above and must still be served.
    for (int fd : sockets) EXPECT_GE(fd, 13);
    expectHeardOnEveryPort(*server, udpClient());
}

TEST(ServerEndToEnd, RefusesToStartWithASocketTheWaitCannotWatch) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // Taking every descriptor below FD_SETSIZE means raising the open-file limit past it; a hard
    // limit under FD_SETSIZE + 16 cannot be raised that far, so the test is skipped.
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < FD_SETSIZE + 16) {
        GTEST_SKIP() << "the open-file limit " << files.rlim_max << " is too low";
    }
    // The server opens its console's descriptor (standard output is a pipe here), then the
    // ship, vehicle and query sockets, each at the lowest free number: up to three free
    // descriptors below the bound put fewer and fewer of the sockets beyond it, down to the
    // query socket alone.
    const std::vector<int> free[] = {{},
                                     {FD_SETSIZE - 1},
                                     {FD_SETSIZE - 2, FD_SETSIZE - 1},
                                     {FD_SETSIZE - 3, FD_SETSIZE - 2, FD_SETSIZE - 1}};
    // With none left free, the console and all three sockets are at FD_SETSIZE or above; with
    // three left free, the console, ship and vehicle take them and the query socket alone lands at
    // FD_SETSIZE.
    for (const auto &leftFree : free) {
        process::options opts;
        opts.takenBelow = FD_SETSIZE;
        opts.leftFree = leftFree;
        process server({serverPath()}, opts);
        // In every case the server must refuse: status 255 from the failed select, and nothing on
        // standard output.
        EXPECT_EQ(server.waitExit(), 255) << leftFree.size() << " left free";
        EXPECT_EQ(server.err(), "select: Too many open files\n") << leftFree.size();
        EXPECT_EQ(server.readStdout(1, 100ms), "") << leftFree.size();
    }
}

TEST(ServerEndToEnd, HearsEveryLocalAddressNotJustLoopback) {
    ASSERT_TRUE(addShipNetwork());
    auto server = startServer();
    // The client binds the veth address, so its datagrams reach the server from an address other
    // than loopback.
    expectHeardOnEveryPort(*server, udpClient(shipNetworkAddress));
}

TEST(ServerEndToEnd, ADeadServerFailsTheTestAtOnceWithAClearMessage) {
    auto server = startServer();
    udpClient client;
    // stop kills with SIGKILL and reaps, so queryUntil meets a dead server at once.
    server->stop();
    std::vector<std::string> f{"untouched"};
    // This passes only if the statement produces exactly one nonfatal failure containing the text;
    // f is assigned inside it.
    EXPECT_NONFATAL_FAILURE(
        f = queryUntil(*server, client, "a heading", [](const auto &) { return true; }),
        "waiting for a record with a heading, the server was killed by signal 9");
    EXPECT_TRUE(f.empty());
}

TEST(ServerEndToEnd, KeepsServingWithoutAConsole) {
    // true starts the server with standard output closed; false closes the reader after the start,
    // so the console writes hit a broken pipe.
    for (bool closedAtStart : {true, false}) {
        process::options opts;
        opts.closeStdout = closedAtStart;
        auto server = startServer(opts);
        if (!closedAtStart) server->closeStdoutReader();  // the reader goes away: broken pipe
        udpClient client;
        // Depths 0 to -49, each echoed to the dead console; -49 in field 17 shows that the server
        // lived through every write.
        for (int i = 0; i < 50; ++i) {
            client.send(rovPort, "$GPGGA,120000,3636.1234,N,12152.1234,W,1,08,0.9,-" +
                                     std::to_string(i) + "\r\n");
        }
        client.send(shipPort, "$GPZDA,201530.00,04,07,2002,00,00*60");
        auto f = queryUntil(*server, client, "the last depth and the date", [](const auto &f) {
            return f[17] == "-49.000000" && f[1] == "1025813730";
        });
        ASSERT_EQ(f.size(), recordFields) << closedAtStart;
        EXPECT_EQ(f[17], "-49.000000") << closedAtStart;
        client.send(queryPort, "HEADER");
        EXPECT_EQ(client.receive().value_or("<none>"), header);
        EXPECT_TRUE(server->alive());
    }
}

TEST(ServerEndToEnd, ASessionOfShipAndVehicleSentences) {
    auto server = startServer();
    udpClient client;
    // A second of a real ship's output, then the vehicle below it, then the next second.
    const char *ship[] = {
        "$GPZDA,000000.70,01,08,2014,,*6F",
        "$GPGGA,000000.70,2200.112071,S,01756.360200,W,1,10,0.9,1.04,M,,M,,*41",
        "$GPVTG,213.66,T,,M,9.4,N,,K,A*1E",
        "$GPHDT,218.83,T*05",
        "$PSXN,20,1,0,0,0*3A",
    };
    for (const char *s : ship) client.send(shipPort, std::string(s) + "\r\n");
    client.send(rovPort, "$GPGGA,000001.00,2200.2000,S,01756.4000,W,1,08,0.9,-1500.5,M,,M,,\r\n");
    // The fraction in 000000.70 is dropped: this second gives 1406851200 and the next ZDA gives
    // 1406851201.
    ASSERT_TRUE(server->waitForStdout("zda:1406851200 system:", 10s)) << "the first second";
    client.send(shipPort, "$GPZDA,000001.70,01,08,2014,,*6E\r\n");
    client.send(shipPort, "$GPHDT,219.01,T*05\r\n");
    client.send(rovPort, "$GPGGA,000002.00,2200.2100,S,01756.4100,W,1,08,0.9,-1501.25,M,,M,,\r\n");

    std::int64_t before = now();
    auto f = queryUntil(*server, client, "the second heading and depth", [](const auto &f) {
        return f[10] == "219.010000" && f[17] == "-1501.250000";
    });
    // queryUntil has read the reply to each of its queries, so any datagram here would be an extra
    // reply.
    auto record = client.receive(10ms);  // nothing else is waiting
    EXPECT_FALSE(record.has_value());
    ASSERT_EQ(f.size(), recordFields);
    // The fields are joined with commas again to reuse checkedRecord; the lower bound is widened
    // by 5 seconds.
    checkedRecord(
        [&] {
            std::string joined;
            for (std::size_t i = 0; i < f.size(); ++i) joined += (i ? "," : "") + f[i];
            return joined;
        }(),
        before - 5, now());
    EXPECT_EQ(f[1], "1406851201");
    // 2200.112071 S is -(22 + 0.112071/60) = -22.001868; 01756.360200 W is -(17 + 56.3602/60) =
    // -17.939337.
    EXPECT_EQ(f[4], "-22.001868");
    EXPECT_EQ(f[5], "-17.939337");
    EXPECT_EQ(f[6], "1");
    EXPECT_EQ(f[7], "9.400000");
    EXPECT_EQ(f[8], "0.900000");
    EXPECT_EQ(f[9], "1406851201");
    EXPECT_EQ(f[10], "219.010000");
    std::int64_t fix = std::stoll(f[14]);
    // The second vehicle fix, 000002.00, is 2 seconds into its day.
    EXPECT_EQ(fix % 86400, 2);
    // 2200.2100 S is -(22 + 0.21/60) = -22.0035; 01756.4100 W is -(17 + 56.41/60) = -17.940167.
    EXPECT_EQ(f[15], "-22.003500");
    EXPECT_EQ(f[16], "-17.940167");
    EXPECT_EQ(f[17], "-1501.250000");
    EXPECT_TRUE(server->waitForStdout("zda:1406851201 system:"));
    // The first second's date line stays in the output.
    EXPECT_NE(server->out().find("zda:1406851200 system:"), std::string::npos);
}

// Asked for both, the server gives its help, whichever came first; help that cannot be written
// (a full disk) is a failure, not a silent success.
TEST(ServerEndToEnd, HelpWinsOverTheVersionAndHelpThatCannotBeWrittenFails) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help", "--version"}, {"--version", "-h"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        process server({serverPath(), args[0], args[1]});
        // The help text names the ship port; the output shown on failure helps tell help from
        // version output.
        EXPECT_TRUE(server.waitForStdout("UDP port 38002", 5000ms)) << server.out();
        EXPECT_EQ(server.waitExit(5000ms), 0);
        EXPECT_EQ(server.err(), "");
    }
    // sh passes serverPath as $0 and sends standard output to /dev/full, where every write fails
    // with ENOSPC; exec makes the server's exit status the shell's.
    process full({"/bin/sh", "-c", "exec \"$0\" --help > /dev/full", serverPath()});
    EXPECT_EQ(full.waitExit(5000ms), 1);
    EXPECT_EQ(full.err(), "TavrinServer: cannot write output: No space left on device\n");
}

}  // namespace
