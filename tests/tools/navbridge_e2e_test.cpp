// navbridge as it runs on a ship: a pseudo-terminal in place of the serial line, a TCP listener
// in place of a converter, packed datagrams, and the real server behind it. Each test reads the
// datagrams the bridge sends, and its log once it has stopped.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridgeLoop.h"
#include "bridge/bridgeOptions.h"
#include "common/nmeaChecksum.h"
#include "toolRun.h"

namespace {

using namespace toolsE2e;

constexpr int sinkPort = 40100;

std::vector<std::string> navbridge(std::vector<std::string> args) {
    args.insert(args.begin(), NAVBRIDGE_PATH);
    return args;
}

std::vector<std::string> toSink(std::vector<std::string> args) {
    for (const char *a : {"--to", "ship", "--ship-port", "40100", "--stats", "0"}) {
        args.push_back(a);
    }
    return navbridge(args);
}

std::string withChecksum(const std::string &body) {
    char digits[2];
    nmea::writeChecksum(digits, nmea::checksum(body));
    return body + "*" + std::string(digits, 2);
}

// A sentence as the bridge sends it: one a datagram, with its CR LF, as an instrument would.
std::string sent(const std::string &sentence) {
    return sentence + "\r\n";
}

std::vector<std::string> sent(const std::vector<std::string> &sentences) {
    std::vector<std::string> out;
    for (const auto &s : sentences) out.push_back(sent(s));
    return out;
}

// A pseudo-terminal standing in for a serial line: the bridge opens the slave by its path, the
// test writes into the master as the instrument would. The slave stays open here too, raw at
// 4800 baud, so bytes written before the bridge opens it wait for it unchanged.
struct serialLine {
    int master = -1;
    int slave = -1;
    std::string path;

    serialLine() {
        char name[64];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        path = name;
        // Not inherited by the bridge, whose copy would keep the line up after an unplug.
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        cfsetispeed(&t, B4800);
        cfsetospeed(&t, B4800);
        tcsetattr(slave, TCSANOW, &t);
    }
    ~serialLine() { unplug(); }
    void unplug() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
        master = slave = -1;
    }
    // Each piece as a write of its own, a little apart, so the bridge reads them one by one.
    void write(const std::vector<std::string> &pieces) const {
        for (const auto &p : pieces) {
            ASSERT_EQ(::write(master, p.data(), p.size()), static_cast<ssize_t>(p.size()));
            std::this_thread::sleep_for(15ms);
        }
    }
};

// The bridge's log lines that name `source`, after it has been stopped with SIGTERM.
std::vector<std::string> stopAndReadLog(e2e::process &bridge, const std::string &source) {
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.waitExit(5000ms), 0);
    std::vector<std::string> lines;
    for (const auto &line : splitLines(bridge.err())) {
        if (line.starts_with("navbridge: " + source)) lines.push_back(line);
    }
    return lines;
}

bool contains(const std::string &text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

TEST(Navbridge, SerialLineInPiecesComesOutOneSentenceADatagram) {
    datagramSink sink(sinkPort);
    serialLine serial;
    e2e::process bridge(toSink({"--serial", serial.path, "--baud", "4800", "--talker", "GN=GP"}));

    const std::string zda = withChecksum("$GNZDA,120000.00,01,08,2014,00,00");
    const std::string gga =
        withChecksum("$GNGGA,120000.00,3645.000000,N,12203.000000,W,1,10,0.9,15.0,M,0.0,M,,");
    const std::string hdt = withChecksum("$GPHDT,090.00,T");
    const std::string vtg = "$GNVTG,090.00,T,,M,2.00,N,3.70,K,A";  // no checksum: dropped
    std::string badSum = withChecksum("$GPHDT,180.00,T");
    badSum.back() = badSum.back() == '1' ? '2' : '1';
    const std::string longLine = "$GPHDT," + std::string(2041, '9');
    const std::string noise("\x7f\x01\xfe\x00$G\x80\x13", 8);

    // Cut inside sentences, between CR and LF, with CR alone and LF alone as line ends.
    serial.write({zda.substr(0, 5), zda.substr(5) + "\r", "\n" + gga.substr(0, 30),
                  gga.substr(30) + "\r" + hdt, "\n" + badSum + "\r\n" + longLine.substr(0, 900),
                  longLine.substr(900) + "\r\n" + noise, "\n" + vtg + "\r", "\n"});

    std::vector<std::string> got = sink.receive(3, 3000ms);
    const std::vector<std::string> expected =
        sent({withChecksum("$GPZDA,120000.00,01,08,2014,00,00"),
              withChecksum("$GPGGA" + gga.substr(6, gga.size() - 9)), hdt});
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(sink.receive(1, 200ms).empty());

    auto log = stopAndReadLog(bridge, "serial " + serial.path);
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(contains(log.front(), ": open at 4800 baud, 8N1")) << log.front();
    EXPECT_TRUE(
        contains(log.back(),
                 "passed 3, checksum 2, not NMEA 1, too long 1, cut 0, filtered 0, malformed 0; "
                 "GNZDA 1, GNGGA 1, GPHDT 1; last passed"))
        << log.back();
}

TEST(Navbridge, SerialDeviceGoneAndBackIsRetriedAndLoggedOnceEachWay) {
    datagramSink sink(sinkPort);
    tempDir dir;
    const std::string link = dir.path("ttyGYRO");
    auto first = std::make_unique<serialLine>();
    std::filesystem::create_symlink(first->path, link);
    e2e::process bridge(toSink({"--serial", link, "--retry", "0.1"}));

    const std::string before = withChecksum("$HEHDT,010.00,T");
    first->write({before + "\r\n"});
    EXPECT_EQ(sink.receive(1, 3000ms), std::vector<std::string>{sent(before)});

    // Unplugged: the far end closes and the device's name vanishes for a few retries.
    first->unplug();
    std::filesystem::remove(link);
    std::this_thread::sleep_for(500ms);
    serialLine second;
    std::filesystem::create_symlink(second.path, link);
    const std::string after = withChecksum("$HEHDT,020.00,T");
    second.write({after + "\r\n"});
    EXPECT_EQ(sink.receive(1, 5000ms), std::vector<std::string>{sent(after)});

    // Open, gone, back and the last status; a "keeps failing" line only if the machine was
    // slow enough for many retries to fail.
    auto log = stopAndReadLog(bridge, "serial " + link);
    std::erase_if(log, [](const std::string &l) { return contains(l, ": keeps failing ("); });
    ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
    EXPECT_TRUE(contains(log[0], ": open at 4800 baud")) << log[0];
    EXPECT_TRUE(contains(log[1], "; trying again every 0.1 s")) << log[1];
    EXPECT_TRUE(contains(log[2], ": back at 4800 baud")) << log[2];
    EXPECT_TRUE(contains(log[3], "(up): passed 2,")) << log[3];
}

// A converter's TCP server on 127.0.0.1:port, one connection at a time.
class tcpListener {
  public:
    explicit tcpListener(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
    }
    ~tcpListener() { close(fd_); }
    // Accepts the bridge's connection, sends `burst` and closes.
    void serveOnce(const std::string &burst) const {
        pollfd p{fd_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "the bridge did not connect";
        int conn = accept(fd_, nullptr, nullptr);
        ASSERT_GE(conn, 0);
        EXPECT_EQ(write(conn, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
        close(conn);
    }

  private:
    int fd_;
};

TEST(Navbridge, TcpSourceSendsABurstClosesAndComesBack) {
    datagramSink sink(sinkPort);
    tcpListener converter(40101);
    e2e::process bridge(toSink({"--tcp", "127.0.0.1:40101", "--retry", "0.1"}));

    std::vector<std::string> first, second;
    std::string burst1, burst2;
    for (int i = 0; i < 20; ++i) {
        first.push_back(withChecksum("$GPHDT," + std::to_string(i) + ".00,T"));
        second.push_back(withChecksum("$GPHDT," + std::to_string(100 + i) + ".00,T"));
        burst1 += first.back() + "\r\n";
        burst2 += second.back() + "\r\n";
    }
    // The last sentence of the first burst is cut off by the close: it must not pass.
    burst1 += "$GPHDT,99";
    converter.serveOnce(burst1);
    EXPECT_EQ(sink.receive(20, 3000ms), sent(first));
    converter.serveOnce(burst2);
    EXPECT_EQ(sink.receive(20, 3000ms), sent(second));
    EXPECT_TRUE(sink.receive(1, 200ms).empty());

    auto log = stopAndReadLog(bridge, "tcp 127.0.0.1:40101");
    ASSERT_GE(log.size(), 4u) << bridge.err();
    EXPECT_TRUE(contains(log[0], ": connected")) << log[0];
    EXPECT_TRUE(contains(log[1], ": closed by the peer; trying again every 0.1 s")) << log[1];
    EXPECT_TRUE(contains(log[2], ": back")) << log[2];
    EXPECT_TRUE(contains(log.back(), "passed 40, checksum 0, not NMEA 0, too long 0, cut 1,"))
        << log.back();
}

TEST(Navbridge, EachSentenceOfAPackedDatagramGoesOnAlone) {
    datagramSink sink(sinkPort);
    e2e::process bridge(toSink({"--udp", "127.0.0.1:40102", "--talker", "*=GP"}));
    ASSERT_TRUE(e2e::waitForUdpPort(40102));

    const std::string zda = withChecksum("$INZDA,120000.00,01,08,2014,00,00");
    const std::string hdt = withChecksum("$INHDT,090.00,T");
    const std::string gga =
        withChecksum("$INGGA,120000.00,3645.000000,N,12203.000000,W,1,10,0.9,15.0,M,0.0,M,,");
    e2e::udpClient converter;
    // Line ends of every kind; the last sentence of each datagram needs none; nothing carries
    // over from one datagram to the next.
    converter.send(40102, zda + "\r\n" + hdt + "\n" + gga);
    converter.send(40102, hdt + "\r" + gga + "\r\n");
    converter.send(40102, "$INHDT,1");
    converter.send(40102, ".00,T\r\n");

    auto mapped = [](const std::string &s) {
        return withChecksum("$GP" + s.substr(3, s.size() - 6));
    };
    // The cut "$INHDT,1" is not passed, and its tail is not NMEA.
    std::vector<std::string> expected =
        sent({mapped(zda), mapped(hdt), mapped(gga), mapped(hdt), mapped(gga)});
    EXPECT_EQ(sink.receive(5, 3000ms), expected);
    EXPECT_TRUE(sink.receive(1, 200ms).empty());
    auto log = stopAndReadLog(bridge, "udp 127.0.0.1:40102");
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(contains(log.back(), "passed 5, checksum 0, not NMEA 1, too long 0, cut 1,"))
        << log.back();
}

TEST(Navbridge, HelpExampleFromStandardInputEndsWithTheInput) {
    datagramSink sink(38002);
    // The --help example as written, through a shell.
    toolResult r = runTool({"/bin/sh", "-c",
                            "printf '$GNHDT,271.5,T*2A\\r\\n' | \"$0\" - --talker GN=GP --to ship",
                            NAVBRIDGE_PATH});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sink.receive(1, 2000ms),
              std::vector<std::string>{sent(withChecksum("$GPHDT,271.5,T"))});
    EXPECT_TRUE(contains(r.err, "navbridge: stdin (ended): passed 1,")) << r.err;
}

TEST(Navbridge, HelpVersionAndUsageErrorsHaveTheirExitStatus) {
    std::string help = checkHelpAndVersion(navbridge({}));
    EXPECT_TRUE(contains(help, "Exit status:\n  0  success")) << help;
    EXPECT_TRUE(contains(help, "  2  usage error")) << help;

    const std::vector<std::string> wrong[] = {
        {"-", "--to", "shore"},
        {"-"},
        {"--to", "ship"},
        {"--baud", "9600", "--serial", "/dev/ttyS0", "--to", "ship"},
        {"--serial", "/dev/ttyS0", "--baud", "9601", "--to", "ship"},
        {"--tcp", "host", "--to", "ship"},
        {"--udp", "70000", "--to", "ship"},
        {"-", "--talker", "GNGP", "--to", "ship"},
        {"-", "--checksum", "maybe", "--to", "ship"},
        // A name that cannot exist (an empty label): a name service that does not answer for now
        // is no usage error.
        {"--tcp", "no..such-host:4001", "--to", "ship"},
        // An empty value is no value.
        {"--serial=", "--to", "ship"},
        {"--tcp=", "--to", "ship"},
        {"--udp=", "--to", "ship"},
        {"-", "--host=", "--to", "ship"},
        {"-", "--to="},
        // The same source named twice would read each sentence twice, or fight over a port.
        {"--udp", "40110", "--udp", "40110", "--to", "ship"},
        {"--udp", "40110", "--udp", "0.0.0.0:40110", "--to", "ship"},
        {"--tcp", "127.0.0.1:4001", "--tcp", "127.0.0.1:4001", "--to", "ship"},
        {"--serial", "/dev/ttyS0", "--serial", "/dev/ttyS0", "--to", "ship"},
        {"-", "-", "--to", "ship"},
    };
    for (const auto &args : wrong) {
        toolResult r = runTool(navbridge(args), 5s);
        EXPECT_EQ(r.status, 2) << args.front() << ": " << r.err;
        EXPECT_TRUE(contains(r.err, "navbridge: ")) << r.err;
    }
}

// Runs the bridge on standard input read from `input`, to the sink; its result.
toolResult bridgeOnInput(const std::string &input, const std::vector<std::string> &args = {}) {
    tempDir dir;
    std::string file = dir.write("input.nmea", input);
    std::vector<std::string> command = {
        "/bin/sh", "-c", "f=$1; shift; exec \"$0\" - \"$@\" < \"$f\"", NAVBRIDGE_PATH, file};
    std::vector<std::string> bridge = toSink(args);
    command.insert(command.end(), bridge.begin() + 1, bridge.end());
    return runTool(command, 10s);
}

// A cut sentence must never reach the server, whatever the source: cut by the end of a
// datagram, of standard input, or of a connection; with bytes lost in its middle so that its
// checksum went missing; with its '*' destroyed by noise. Each source gets the same kinds of
// damage its transport can do, between sound sentences; only the sound ones come out.
TEST(Navbridge, ACutSentenceNeverPassesFromAnySource) {
    const std::string zda = withChecksum("$INZDA,120000.00,01,08,2014,00,00");
    const std::string hdt = withChecksum("$INHDT,090.00,T");
    const std::string lostMiddle = "$INZDA,1307\r\n";       // the rest, checksum and all, lost
    const std::string noisyStar = "$INHDT,723.4,T+2F\r\n";  // the '*' turned into '+'
    const std::vector<std::string> expected = sent({zda, hdt});
    // The sound sentences, and nothing after them.
    auto expectOnlyTheSound = [&](datagramSink &sink, std::chrono::milliseconds limit) {
        EXPECT_EQ(sink.receive(2, limit), expected);
        EXPECT_TRUE(sink.receive(1, 200ms).empty());
    };
    // The bridge's last status line, once stopped, counts the one sentence cut at the end.
    auto expectOneCut = [](e2e::process &bridge, const std::string &source) {
        auto log = stopAndReadLog(bridge, source);
        ASSERT_FALSE(log.empty());
        std::size_t at = log.back().find(", cut ");
        EXPECT_EQ(at == std::string::npos ? -1 : std::stoi(log.back().substr(at + 6)), 1)
            << log.back();
    };

    {
        SCOPED_TRACE("UDP");
        datagramSink sink(sinkPort);
        e2e::process bridge(toSink({"--udp", "127.0.0.1:40103"}));
        ASSERT_TRUE(e2e::waitForUdpPort(40103));
        e2e::udpClient converter;
        converter.send(40103, zda + "\r\n$INZDA,1307");  // cut at the datagram's end
        converter.send(40103, "00.00,01,08,2014,00,00*4C\r\n" + lostMiddle);
        converter.send(40103, noisyStar + hdt);
        expectOnlyTheSound(sink, 2000ms);
        expectOneCut(bridge, "udp 127.0.0.1:40103");
    }
    {
        SCOPED_TRACE("TCP");
        datagramSink sink(sinkPort);
        tcpListener converter(40104);
        e2e::process bridge(toSink({"--tcp", "127.0.0.1:40104", "--retry", "0.1"}));
        // Cut by the connection's end; its tail comes first on the next connection.
        converter.serveOnce(zda + "\r\n" + lostMiddle + noisyStar + "$INHDT,09");
        converter.serveOnce("0.00,T*4D\r\n" + hdt + "\r\n");
        expectOnlyTheSound(sink, 3000ms);
        expectOneCut(bridge, "tcp 127.0.0.1:40104");
    }
    {
        SCOPED_TRACE("serial");
        datagramSink sink(sinkPort);
        serialLine serial;
        e2e::process bridge(toSink({"--serial", serial.path}));
        serial.write({zda + "\r\n" + lostMiddle.substr(0, 5), lostMiddle.substr(5),
                      noisyStar + hdt.substr(0, 4), hdt.substr(4) + "\r\n"});
        expectOnlyTheSound(sink, 3000ms);
        stopAndReadLog(bridge, "serial");
    }
    {
        SCOPED_TRACE("standard input");
        datagramSink sink(sinkPort);
        toolResult r = bridgeOnInput(zda + "\r\n" + lostMiddle + noisyStar + hdt + "\r\n$INHDT,27");
        EXPECT_EQ(r.status, 0) << r.err;
        expectOnlyTheSound(sink, 2000ms);
        EXPECT_TRUE(
            contains(r.err, "stdin (ended): passed 2, checksum 2, not NMEA 0, too long 0, cut 1,"))
            << r.err;
    }
}

// The last line of standard input needs no line end when it shows itself whole, with a right
// checksum in either letter case; a line without one is still refused.
TEST(Navbridge, TheLastLineOfStandardInputNeedsNoLineEnd) {
    const std::string hdt = withChecksum("$GNHDT,271.5,T");  // *2A
    ASSERT_EQ(hdt.substr(hdt.size() - 2), "2A");
    struct row {
        const char *what;
        std::string input;
        std::vector<std::string> args;
        std::vector<std::string> out;
    };
    const row rows[] = {
        {"checksummed",
         "$GPHDT,1.0,T*00\n" + hdt,
         {"--checksum", "ignore"},
         {"$GPHDT,1.0,T*00", hdt}},
        {"lower-case digits",
         hdt.substr(0, hdt.size() - 2) + "2a",
         {},
         {hdt.substr(0, hdt.size() - 2) + "2a"}},
        {"mapped, lower-case digits made right in upper case",
         hdt.substr(0, hdt.size() - 2) + "2a",
         {"--talker", "GN=GP"},
         {withChecksum("$GPHDT,271.5,T")}},
        {"without a checksum, even where they may pass",
         "$GNHDT,271.5,T",
         {"--checksum", "verify"},
         {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        datagramSink sink(sinkPort);
        toolResult result = bridgeOnInput(r.input, r.args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(sink.receive(r.out.size(), 2000ms), sent(r.out));
        EXPECT_TRUE(sink.receive(1, 200ms).empty());
    }
}

// No route leads to 192.0.2.1 in the private namespace: every send fails at once. The bridge
// says so once, not once a sentence, counts the losses and carries on to the end of its input.
TEST(Navbridge, ADestinationOutOfReachIsSaidOnceAndItsLossesCounted) {
    const std::string hdt = withChecksum("$GPHDT,10.0,T") + "\r\n";
    toolResult r = bridgeOnInput(hdt + hdt + hdt, {"--host", "192.0.2.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> said;
    for (const auto &line : splitLines(r.err)) {
        if (contains(line, "cannot send")) said.push_back(line);
    }
    EXPECT_EQ(said, std::vector<std::string>{"navbridge: cannot send to ship port "
                                             "192.0.2.1:40100 (Network is unreachable); "
                                             "sentences are dropped until it works again"});
    EXPECT_TRUE(contains(r.err, "navbridge: to ship port 192.0.2.1:40100: sent 0, failed 3\n"))
        << r.err;
}

// --only: what is filtered out is counted under its own address, apart from what passed.
TEST(Navbridge, FilteredSentencesAreCountedByTheirAddress) {
    datagramSink sink(sinkPort);
    const std::string gga =
        withChecksum("$GNGGA,120000.00,3645.5,N,12203.25,W,1,10,0.9,15.0,M,0.0,M,,");
    const std::string gsv = withChecksum("$GNGSV,3,1,11");
    const std::string hdt = withChecksum("$HEHDT,271.50,T");
    toolResult r = bridgeOnInput(gga + "\r\n" + gsv + "\r\n" + hdt + "\r\n" + gsv + "\r\n",
                                 {"--only", "GGA,HDT"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sink.receive(2, 2000ms), sent({gga, hdt}));
    EXPECT_TRUE(sink.receive(1, 200ms).empty());
    EXPECT_TRUE(
        contains(r.err,
                 "passed 2, checksum 0, not NMEA 0, too long 0, cut 0, filtered 2, malformed 0; "
                 "GNGGA 1, GNGSV 2 filtered, HEHDT 1; last passed"))
        << r.err;
}

// --udp PORT takes datagrams sent to any of the host's addresses, not only to loopback.
TEST(Navbridge, UdpPortListensOnEveryAddress) {
    ASSERT_TRUE(e2e::addShipNetwork());
    datagramSink sink(sinkPort);
    e2e::process bridge(toSink({"--udp", "40105"}));
    ASSERT_TRUE(e2e::waitForUdpPort(40105));
    const std::string hdt = withChecksum("$GPHDT,10.0,T");
    e2e::udpClient onShipNetwork(e2e::shipNetworkAddress);
    onShipNetwork.send(40105, hdt + "\r\n");
    e2e::udpClient onLoopback;
    onLoopback.send(40105, hdt + "\r\n");
    EXPECT_EQ(sink.receive(2, 2000ms), sent({hdt, hdt}));
    stopAndReadLog(bridge, "udp");
}

// A second bridge on a port the first holds is refused, and the first keeps every datagram.
TEST(Navbridge, ASecondBridgeCannotTakeAHeldPort) {
    datagramSink sink(sinkPort);
    e2e::process first(toSink({"--udp", "40106"}));
    ASSERT_TRUE(e2e::waitForUdpPort(40106));
    toolResult second = runTool(toSink({"--udp", "40106"}), 5s);
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_TRUE(contains(second.err, "cannot listen on UDP 40106: Address already in use"))
        << second.err;

    const std::string hdt = withChecksum("$GPHDT,10.0,T");
    e2e::udpClient converter;
    for (int i = 0; i < 5; ++i) converter.send(40106, hdt + "\r\n");
    EXPECT_EQ(sink.receive(5, 2000ms).size(), 5u);
    auto log = stopAndReadLog(first, "udp 40106");
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(contains(log.back(), "passed 5,")) << log.back();
}

// Every place the bridge can wait, with 30 s ahead of it: a stop ends it within 2 s with its last
// status lines, whatever it was doing.
TEST(Navbridge, AStopEndsItAtOnceWhateverItWasWaitingFor) {
    tempDir dir;
    const std::string fifo = dir.path("input");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string hdt = withChecksum("$GPHDT,10.0,T") + "\r\n";
    struct stopCase {
        const char *name;
        std::vector<std::string> args;
        std::string source;  // as the status lines name it
        int peer = 0;        // a converter on this port that connects and never sends
        int stream = 0;      // a converter sending a sentence every 5 ms to this port
    };
    const stopCase cases[] = {
        {"on a silent UDP port", {"--udp", "127.0.0.1:40111"}, "udp 127.0.0.1:40111"},
        {"backing off from a converter that is not there",
         {"--tcp", "127.0.0.1:40112", "--retry", "30"},
         "tcp 127.0.0.1:40112"},
        {"on a silent connection", {"--tcp", "127.0.0.1:40113"}, "tcp 127.0.0.1:40113", 40113},
        {"on silent standard input", {"-"}, "stdin"},
        {"passing a steady stream", {"--udp", "127.0.0.1:40114"}, "udp 127.0.0.1:40114", 0, 40114},
    };
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + sigabbrev_np(signal));
            datagramSink sink(sinkPort);
            std::optional<tcpListener> peer;
            if (c.peer != 0) peer.emplace(c.peer);
            // Standard input from a FIFO held open here: it neither ends nor brings anything.
            int input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(input, 0);
            std::vector<std::string> command = {
                "/bin/sh", "-c", "f=$1; shift; exec \"$0\" \"$@\" < \"$f\"", NAVBRIDGE_PATH, fifo};
            command.insert(command.end(), c.args.begin(), c.args.end());
            command.insert(command.end(),
                           {"--to", "ship", "--ship-port", "40100", "--stats", "30"});
            e2e::process bridge(command);

            std::atomic<bool> streaming{c.stream != 0};
            std::thread converter;
            if (streaming) {
                ASSERT_TRUE(e2e::waitForUdpPort(c.stream));
                converter = std::thread([&] {
                    e2e::udpClient client;
                    for (int i = 0; i < 1000 && streaming; ++i) {
                        client.send(c.stream, hdt);
                        std::this_thread::sleep_for(5ms);
                    }
                });
                EXPECT_FALSE(sink.receive(1, 2000ms).empty());
            }
            EXPECT_TRUE(waitForSignalHandler(bridge.pid(), signal, NAVBRIDGE_PATH))
                << "the stop would come too soon";
            bridge.signal(signal);
            EXPECT_EQ(bridge.waitExit(2s), 0) << e2e::howItEnded(bridge);
            streaming = false;
            if (converter.joinable()) converter.join();
            EXPECT_TRUE(contains(bridge.err(), "navbridge: " + c.source + " (")) << bridge.err();
            close(input);
        }
    }
}

// A converter that accepts and closes at once: the bridge tries less and less often, and says
// so once, rather than two log lines every --retry seconds for ever; when the converter works
// again, it says so and passes what comes.
TEST(Navbridge, APeerThatKeepsClosingIsTriedLessOftenAndLoggedOnce) {
    datagramSink sink(sinkPort);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(40107);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 16), 0);
    e2e::process bridge(toSink({"--tcp", "127.0.0.1:40107", "--retry", "0.05"}));

    // For four seconds, every connection is closed at once: at a fixed 0.05 s that would be
    // some 80 connections; doubling the wait makes it about eight.
    int accepted = 0;
    auto until = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            close(accept(fd, nullptr, nullptr));
            ++accepted;
        }
    }
    EXPECT_GE(accepted, 3);
    EXPECT_LE(accepted, 12);

    // Now it works: the next attempt, at most half a minute on, gets a sentence through.
    const std::string hdt = withChecksum("$GPHDT,10.0,T");
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 35000), 1);
    int conn = accept(fd, nullptr, nullptr);
    ASSERT_EQ(write(conn, (hdt + "\r\n").data(), hdt.size() + 2),
              static_cast<ssize_t>(hdt.size() + 2));
    EXPECT_EQ(sink.receive(1, 3000ms), sent(std::vector<std::string>{hdt}));
    auto log = stopAndReadLog(bridge, "tcp 127.0.0.1:40107");
    close(conn);
    close(fd);
    ASSERT_EQ(log.size(), 5u) << ::testing::PrintToString(log);
    EXPECT_TRUE(contains(log[0], ": connected")) << log[0];
    EXPECT_TRUE(contains(log[1], ": closed by the peer; trying again every 0.05 s")) << log[1];
    EXPECT_TRUE(contains(log[2], ": keeps failing (closed by the peer, 4 attempts)")) << log[2];
    EXPECT_TRUE(contains(log[3], ": back after ")) << log[3];
    EXPECT_TRUE(contains(log[4], "(up): passed 1,")) << log[4];
}

// The waits between attempts, as --help and bridge.md promise them: the first retry after a
// loss comes after --retry seconds, and the wait doubles from the second on. A peer that sends
// a byte before it closes has delivered no sentence: it is backed off the same way, and never
// said to be back.
TEST(Navbridge, RetriesComeAfterRetrySecondsThenTwiceAsLongEachTime) {
    struct peerCase {
        const char *name;
        std::string sends;  // before closing each connection
    };
    const peerCase peers[] = {{"closing at once", ""}, {"sending one byte and closing", "$"}};
    for (const peerCase &peer : peers) {
        SCOPED_TRACE(peer.name);
        tcpListener converter(40116);
        e2e::process bridge(toSink({"--tcp", "127.0.0.1:40116", "--retry", "0.5"}));
        std::vector<std::chrono::steady_clock::time_point> attempts;
        for (int i = 0; i < 4; ++i) {
            converter.serveOnce(peer.sends);
            attempts.push_back(std::chrono::steady_clock::now());
        }
        auto log = stopAndReadLog(bridge, "tcp 127.0.0.1:40116");
        // 0.5 s, then 1 s, then 2 s; a loaded machine may add to each, never take from it.
        const double least[] = {0.45, 0.95, 1.95}, most[] = {0.9, 1.45, 2.7};
        for (std::size_t i = 1; i < attempts.size(); ++i) {
            double gap = std::chrono::duration<double>(attempts[i] - attempts[i - 1]).count();
            EXPECT_GE(gap, least[i - 1]) << "before attempt " << i + 1;
            EXPECT_LT(gap, most[i - 1]) << "before attempt " << i + 1;
        }
        for (const auto &line : log) EXPECT_FALSE(contains(line, ": back")) << line;
    }
}

// A log that nobody reads (standard error here is a pipe the test reads only at the end, as a
// stuck journal would be) must not hold up a single sentence, nor keep a stop from ending the
// bridge: each --verbose line beyond what the pipe and the log's buffer hold is dropped.
TEST(Navbridge, AStalledLogHoldsUpNoSentenceAndNoStop) {
    datagramSink sink(sinkPort);
    e2e::process bridge(toSink({"--udp", "127.0.0.1:40115", "--verbose"}));
    for (int i = 0; i < 200 && !e2e::udpPortBound(40115); ++i) std::this_thread::sleep_for(10ms);
    e2e::udpClient converter;
    // Some 300 KB of log lines, several times what the pipe and the buffer hold.
    std::size_t received = 0;
    for (int batch = 0; batch < 40; ++batch) {
        for (int d = 0; d < 10; ++d) {
            std::string datagram;
            for (int i = 0; i < 10; ++i) {
                int n = batch * 100 + d * 10 + i;
                datagram += withChecksum("$GPHDT," + std::to_string(n) + ".00,T") + "\r\n";
            }
            converter.send(40115, datagram);
        }
        received += sink.receive(100, 2000ms).size();
        if (received != static_cast<std::size_t>(batch + 1) * 100) {
            ADD_FAILURE() << "forwarding stopped after " << received << " sentences";
            break;
        }
    }
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.waitExit(2s), 0) << e2e::howItEnded(bridge);
}

// The line's settings as asked for, read back from the line itself. A pseudo-terminal keeps
// the odd-parity, parity-check and stop-bit flags (it clears the parity-enable flag, which no
// byte it carries could use).
TEST(Navbridge, ParityAndStopBitsAreSetOnTheLineAsAsked) {
    struct settingsCase {
        std::vector<std::string> args;
        bool odd, checked, twoStopBits;
    };
    const settingsCase cases[] = {
        {{"--parity", "even"}, false, true, false},
        {{"--parity", "odd"}, true, true, false},
        {{"--parity", "none", "--stop-bits", "2"}, false, false, true},
        {{}, false, false, false},
    };
    for (const settingsCase &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        datagramSink sink(sinkPort);
        serialLine line;
        // The line's flags start as the opposite of what is asked, so only the bridge sets them.
        termios before{};
        ASSERT_EQ(tcgetattr(line.slave, &before), 0);
        before.c_cflag = c.odd ? before.c_cflag & ~PARODD : before.c_cflag | PARODD;
        before.c_cflag = c.twoStopBits ? before.c_cflag & ~CSTOPB : before.c_cflag | CSTOPB;
        before.c_iflag = c.checked ? before.c_iflag & ~INPCK : before.c_iflag | INPCK;
        ASSERT_EQ(tcsetattr(line.slave, TCSANOW, &before), 0);
        std::vector<std::string> args = {"--serial", line.path, "--baud", "9600"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        e2e::process bridge(toSink(args));
        // A sentence through shows the line open and set up.
        const std::string hdt = withChecksum("$HEHDT,010.00,T");
        std::vector<std::string> got;
        for (int i = 0; i < 30 && got.empty(); ++i) {
            line.write({hdt + "\r\n"});
            got = sink.receive(1, 100ms);
        }
        ASSERT_EQ(got, std::vector<std::string>{sent(hdt)});
        termios t{};
        ASSERT_EQ(tcgetattr(line.master, &t), 0);
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
        EXPECT_EQ((t.c_iflag & INPCK) != 0, c.checked);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits);
        EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
        stopAndReadLog(bridge, "serial");
    }
}

// The bridge's options read from a command line as navbridge's main reads them.
bridgeOptions optionsFor(std::vector<std::string> args) {
    std::vector<std::string> argv = toSink(std::move(args));
    std::vector<char *> pointers;
    for (auto &a : argv) pointers.push_back(a.data());
    bridgeOptions o;
    std::string why;
    EXPECT_EQ(parseBridgeOptions(static_cast<int>(pointers.size()), pointers.data(), o, why),
              cli::parseOutcome::run)
        << why;
    return o;
}

// The loop driven one pass at a time, as navbridge's main drives it: a pass hands on what has
// come, and the passes end once their one source, standard input, has ended.
TEST(BridgeLoop, EachPassHandsOnWhatCameUntilTheSourcesEnd) {
    datagramSink sink(sinkPort);
    const std::string hdt = withChecksum("$GPHDT,10.0,T");
    const std::string gga = withChecksum("$GPGGA,120000.00,3645.5,N,12203.25,W,1,10,0.9,15,M,,M,,");
    // The loop blocks the stop signals outside its waits and reads standard input: both are
    // put back as they were afterwards.
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    int savedInput = dup(STDIN_FILENO);
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    dup2(input[0], STDIN_FILENO);
    close(input[0]);
    {
        bridgeOptions options = optionsFor({"-", "--udp", "127.0.0.1:40108"});
        bridge::bridgeLoop loop(options);
        ASSERT_EQ(loop.start(), bridge::bridgeLoop::startResult::running);
        e2e::udpClient converter;
        converter.send(40108, hdt + "\r\n" + gga + "\r\n");
        EXPECT_EQ(loop.pass(), bridge::bridgeLoop::passResult::goOn);
        EXPECT_EQ(sink.receive(2, 1000ms), sent({hdt, gga}));

        ASSERT_EQ(write(input[1], hdt.data(), hdt.size()), static_cast<ssize_t>(hdt.size()));
        close(input[1]);
        // One pass reads the line, the next the end of standard input, which ends the line;
        // the UDP port goes on, and so do the passes.
        for (int i = 0; i < 2; ++i) EXPECT_EQ(loop.pass(), bridge::bridgeLoop::passResult::goOn);
        EXPECT_EQ(sink.receive(1, 1000ms), std::vector<std::string>{sent(hdt)});
    }
    {
        int again[2];
        ASSERT_EQ(pipe(again), 0);
        dup2(again[0], STDIN_FILENO);
        close(again[0]);
        close(again[1]);
        bridgeOptions options = optionsFor({"-"});
        bridge::bridgeLoop loop(options);
        ASSERT_EQ(loop.start(), bridge::bridgeLoop::startResult::running);
        auto result = bridge::bridgeLoop::passResult::goOn;
        for (int i = 0; i < 5 && result == bridge::bridgeLoop::passResult::goOn; ++i) {
            result = loop.pass();
        }
        EXPECT_EQ(result, bridge::bridgeLoop::passResult::ended);
    }
    dup2(savedInput, STDIN_FILENO);
    close(savedInput);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// The record's value for `key` as a number, NAN when it has none.
double recordValue(std::string_view key) {
    toolResult r = runTool(navquery({"--format", "json"}));
    std::string v = jsonValue(r.out, key);
    return v.empty() || v == "null" || v.starts_with('"') ? NAN : std::stod(v);
}

// Asks the server until `key` holds `value`, for at most three seconds.
bool recordReaches(std::string_view key, double value) {
    for (int i = 0; i < 30; ++i) {
        if (std::fabs(recordValue(key) - value) < 1e-6) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// A sentence damaged on the line: one character changed, its checksum still the original's.
std::string damaged(const std::string &body, std::size_t at, char c) {
    std::string sentence = withChecksum(body);
    sentence[at] = c;
    return sentence;
}

TEST(NavbridgeAgainstServer, ModernTalkersFromASerialLineBecomeTheShipsPositionAndHeading) {
    tempDir dir;
    auto server = e2e::startServer({.stdoutPath = dir.path("server.out")});
    ASSERT_TRUE(server->alive());
    serialLine serial;
    e2e::process bridge(navbridge({"--serial", serial.path, "--talker", "GN=GP", "--talker",
                                   "HE=GP", "--to", "ship", "--stats", "0"}));

    const std::string gga = "$GNGGA,120000.00,3645.500000,N,12203.250000,W,1,10,0.9,15.0,M,0.0,M,,";
    serial.write({withChecksum(gga) + "\r\n", withChecksum("$HEHDT,271.50,T") + "\r\n"});
    ASSERT_TRUE(recordReaches("SHIP.GYRO.DEGREES", 271.5));
    EXPECT_NEAR(recordValue("SHIP.GPS.LAT"), 36 + 45.5 / 60, 1e-6);
    EXPECT_NEAR(recordValue("SHIP.GPS.LON"), -(122 + 3.25 / 60), 1e-6);

    // Damaged copies, then a sound sentence of another kind to know they have been through.
    serial.write({damaged(gga, 19, '7') + "\r\n", damaged("$HEHDT,271.50,T", 8, '9') + "\r\n",
                  withChecksum("$GNVTG,271.50,T,,M,5.00,N,9.26,K,A") + "\r\n"});
    ASSERT_TRUE(recordReaches("SHIP.GPS.HORIZONTAL_VELOCITY", 5));
    EXPECT_NEAR(recordValue("SHIP.GYRO.DEGREES"), 271.5, 1e-6);
    EXPECT_NEAR(recordValue("SHIP.GPS.LAT"), 36 + 45.5 / 60, 1e-6);
    EXPECT_NEAR(recordValue("SHIP.GPS.LON"), -(122 + 3.25 / 60), 1e-6);

    auto log = stopAndReadLog(bridge, "serial " + serial.path);
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(contains(log.back(), "passed 3, checksum 2,")) << log.back();
}

}  // namespace

namespace {

// The example of bridge.md exactly: a converter packs the ship's sentences into datagrams and
// one is cut after "$INZDA,1307". The ship's clock in the record stays where the last whole
// ZDA put it.
TEST(NavbridgeAgainstServer, ACutZdaDoesNotMoveTheShipsClock) {
    tempDir dir;
    auto server = e2e::startServer({.stdoutPath = dir.path("server.out")});
    ASSERT_TRUE(server->alive());
    e2e::process bridge(navbridge({"--udp", "10110", "--talker", "*=GP", "--to", "ship"}));
    ASSERT_TRUE(e2e::waitForUdpPort(10110));
    e2e::udpClient converter;

    converter.send(10110, withChecksum("$INZDA,120000.00,01,08,2014,00,00") + "\r\n");
    const double noon = static_cast<double>(utcSeconds(2014, 8, 1, 12 * 3600));
    ASSERT_TRUE(recordReaches("SHIP.GPS.TIME", noon));

    converter.send(10110, withChecksum("$INHDT,10.00,T") + "\r\n$INZDA,1307");
    converter.send(10110,
                   "00.00,01,08,2014,00,00*4C\r\n" + withChecksum("$INHDT,20.00,T") + "\r\n");
    ASSERT_TRUE(recordReaches("SHIP.GYRO.DEGREES", 20));
    EXPECT_EQ(recordValue("SHIP.GPS.TIME"), noon);
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.waitExit(5000ms), 0);
}

// Bytes lost across a line end run a cut GGA into a whole HDT. For some cuts the XOR from the
// first '$' equals the HDT's checksum; taken whole, the server would read the GGA's fields and
// move the ship. Only the HDT may reach it.
TEST(NavbridgeAgainstServer, ACutGgaRunIntoAWholeHdtLeavesThePositionAlone) {
    tempDir dir;
    auto server = e2e::startServer({.stdoutPath = dir.path("server.out")});
    ASSERT_TRUE(server->alive());
    serialLine line;
    e2e::process bridge(navbridge({"--serial", line.path, "--talker", "GN=GP", "--to", "ship"}));
    const std::string west =
        withChecksum("$GNGGA,120000.00,3645.5000,N,12203.0000,W,1,08,0.9,15.0,M,,M,,");
    line.write({west + "\r\n"});
    ASSERT_TRUE(recordReaches("SHIP.GPS.LON", -(122 + 3.0 / 60)));

    // A GGA in the east, cut after its hemisphere where the joined line's checksum holds: where
    // the cut part XORs to '$'.
    const std::string hdt = withChecksum("$GNHDT,45.50,T");
    std::string joined;
    for (int altitude = 100; altitude < 100000 && joined.empty(); ++altitude) {
        const std::string east = "$GNGGA,120001.00,3645.5000,N,12203.0000,E,1,08,0.9," +
                                 std::to_string(altitude) + ".0,M,,";
        for (std::size_t cut = east.find(",E,") + 2; cut < east.size(); ++cut) {
            if (nmeaChecksumValid(east.substr(0, cut) + hdt)) {
                joined = east.substr(0, cut) + hdt;
                break;
            }
        }
    }
    ASSERT_FALSE(joined.empty());
    line.write({joined + "\r\n"});
    ASSERT_TRUE(recordReaches("SHIP.GYRO.DEGREES", 45.5)) << joined;
    EXPECT_NEAR(recordValue("SHIP.GPS.LON"), -(122 + 3.0 / 60), 1e-6) << joined;
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.waitExit(5000ms), 0);
}

// The vehicle's sentences go out one a datagram with their CR LF: the server decodes them, and
// its echo of each ends its own line on the console.
TEST(NavbridgeAgainstServer, VehicleDatagramsCarryTheirLineEndAndAreDecoded) {
    tempDir dir;
    const std::string out = dir.path("server.out");
    auto server = e2e::startServer({.stdoutPath = out});
    ASSERT_TRUE(server->alive());
    const std::string gga =
        withChecksum("$INGGA,080659.00,1230.00738,S,04530.25000,W,1,08,1.0,152.30,M,,M,,");
    toolResult r =
        runTool({"/bin/sh", "-c", "printf '%s\\r\\n' \"$1\" | \"$0\" - --talker IN=GP --to rov",
                 NAVBRIDGE_PATH, gga});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(recordReaches("ROV.KELTO.DEPTH", 152.3));
    EXPECT_NEAR(recordValue("ROV.POSITION.LAT"), -(12 + 30.00738 / 60), 1e-6);
    const std::string mapped = withChecksum("$GPGGA" + gga.substr(6, gga.size() - 9));
    std::string console = readFile(out);
    EXPECT_TRUE(contains(console, mapped + "\r\nReceived message from client")) << console;
}

}  // namespace
