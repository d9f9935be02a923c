// navreplay as a program: what reaches the ports, byte for byte, from files and from the
// simulation, and how it stops. Sinks on loopback stand in for the server.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolRun.h"

namespace {

using namespace toolsE2e;

// The resident size of a running process, in KiB; 0 once it is gone.
long residentKb(pid_t pid) {
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    std::size_t at = status.find("VmRSS:");
    // The offset 6 skips the "VmRSS:" label, and atol then skips the padding and stops at " kB"; a
    // status text with no such label also gives 0.
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

// Fixed loopback ports: the sinks in every test listen on them, and toPorts points navreplay at
// them.
constexpr int shipPort = 41001;
constexpr int rovPort = 41002;

// Appends the port options after the caller's own arguments, so every run below sends to the two
// sinks, and then hands the list to navreplay.
std::vector<std::string> toPorts(std::vector<std::string> args) {
    args.insert(args.end(),
                {"--ship-port", std::to_string(shipPort), "--rov-port", std::to_string(rovPort)});
    return navreplay(std::move(args));
}

TEST(Navreplay, FastReplaySendsEveryLineInOrderWithItsLineEnd) {
    datagramSink ship(shipPort);
    toolResult r =
        runTool(toPorts({"--ship", dataFile("ship-seapath.nmea"), "--fast", "--count", "150"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("navreplay: sent 150 sentences (ship 150, rov 0) in ")) << r.err;
    EXPECT_EQ(r.out, "");

    std::vector<std::string> lines = splitLines(readFile(dataFile("ship-seapath.nmea")));
    // Asks for one datagram more than was sent, so a surplus send would show in the size check
    // below.
    std::vector<std::string> got = ship.receive(151, 500ms);
    ASSERT_EQ(got.size(), 150u);
    // With no line-end option, each datagram is the file's line plus CR LF, compared byte for
    // byte.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], lines[i] + "\r\n") << i;
}

// The ship log holds a comment, a blank line, a time-stamped line, a padded line, a line that is
// only a time stamp and a last line with no end; three sentences should come out of it.
TEST(Navreplay, LogLinesAreCleanedAndEachFileGoesToItsPort) {
    tempDir dir;
    std::string shipLog =
        dir.write("ship.nmea",
                  "# a comment line\r\n"
                  "\r\n"
                  "2014-08-01T00:00:00.814000Z $GPZDA,000000.70,01,08,2014,,*6F\r\n"
                  "   $GPHDT,218.83,T*05   \r\n"
                  "2014-08-01T00:00:01.000000Z \n"
                  "$GPHDT,218.84,T*02");  // no line end at all
    std::string rovLog = dir.write("rov.nmea",
                                   "$GPGGA,123456.00,3636.1234,N,12152.1234,W,1,08,0.9,-250.3,M,"
                                   "-32.1,M,,*5C\n");
    struct lineEndCase {
        std::vector<std::string> extra;
        std::string end;
    };
    // Two runs on the same files: the default adds CR LF to every datagram, and --no-crlf sends
    // the bare sentence.
    for (const auto &c : {lineEndCase{{}, "\r\n"}, lineEndCase{{"--no-crlf"}, ""}}) {
        SCOPED_TRACE(c.end.empty() ? "without line ends" : "with CR LF");
        // The sinks are made inside the loop, so each run starts with nothing queued from the one
        // before.
        datagramSink ship(shipPort);
        datagramSink rov(rovPort);
        std::vector<std::string> args = {"--ship", shipLog, "--rov", rovLog, "--fast"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        toolResult r = runTool(toPorts(args));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(
            ship.receive(4, 500ms),
            (std::vector<std::string>{"$GPZDA,000000.70,01,08,2014,,*6F" + c.end,
                                      "$GPHDT,218.83,T*05" + c.end, "$GPHDT,218.84,T*02" + c.end}));
        EXPECT_EQ(rov.receive(2, 500ms),
                  (std::vector<std::string>{"$GPGGA,123456.00,3636.1234,N,12152.1234,W,1,08,0.9,"
                                            "-250.3,M,-32.1,M,,*5C" +
                                            c.end}));
        // 4 = 3 ship sentences + 1 vehicle sentence; the skipped lines are not counted.
        EXPECT_TRUE(r.err.starts_with("navreplay: sent 4 sentences (ship 3, rov 1) in ")) << r.err;
    }
}

TEST(Navreplay, LoopStartsTheFileAgainUntilTheCount) {
    tempDir dir;
    // The comment line between the two sentences is skipped on every round, so only the two
    // sentences alternate.
    std::string log = dir.write("two.nmea", "$GPHDT,1.00,T*0C\n# skipped\n$GPHDT,2.00,T*0F\n");
    datagramSink ship(shipPort);
    toolResult r =
        runTool(toPorts({"--ship", log, "--loop", "--rate", "1000", "--count", "5", "--no-crlf"}));
    ASSERT_EQ(r.status, 0) << r.err;
    // Five sends from a two-sentence file: 1, 2, 1, 2, then 1 again, where the count stops it;
    // asking for 6 catches a sixth.
    EXPECT_EQ(ship.receive(6, 500ms),
              (std::vector<std::string>{"$GPHDT,1.00,T*0C", "$GPHDT,2.00,T*0F", "$GPHDT,1.00,T*0C",
                                        "$GPHDT,2.00,T*0F", "$GPHDT,1.00,T*0C"}));
}

TEST(Navreplay, ALoopedFileComesRoundASecondAfterItsLastLineAndRestampedMovesOn) {
    // One timed line: each round starts a second after the last, at the recorded pace, and with
    // --restamp each round's times are a second on from the last round's.
    tempDir dir;
    std::string log = dir.write("one.nmea", "$GPZDA,120000.00,01,08,2014,,*6B\n");
    datagramSink ship(shipPort);
    auto start = std::chrono::steady_clock::now();
    toolResult r =
        runTool(toPorts({"--ship", log, "--loop", "--restamp", "--count", "3", "--echo"}));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.status, 0) << r.err;
    // Three rounds with a second between each give at least 2 s in all.
    EXPECT_GE(took, 2s);
    std::vector<std::string> echoed = splitLines(r.out);
    ASSERT_EQ(echoed.size(), 3u) << r.out;
    std::vector<std::int64_t> times;
    for (const auto &line : echoed) {
        ASSERT_TRUE(nmeaChecksumValid(line.substr(5))) << line;
        auto f = nmeaFields(line.substr(5));
        // ZDA fields are time, day, month, year; for 120000.00 the seconds of day are 43200, so a
        // round restamped one second on gives 43201 and a difference of 1.
        times.push_back(
            utcSeconds(std::stoi(f[4]), std::stoi(f[3]), std::stoi(f[2]), nmeaSecondsOfDay(f[1])));
    }
    EXPECT_EQ(times[1] - times[0], 1) << r.out;
    EXPECT_EQ(times[2] - times[1], 1) << r.out;
}

TEST(Navreplay, ReadsLongLinesAndEveryLineEndInBoundedMemory) {
    tempDir dir;
    // One file mixes a CR-only line end, a 5000-byte line and CR LF ends; only the three sentences
    // should be sent, and the long line is dropped.
    std::string log = dir.write("mixed.nmea", "$GPHDT,1.00,T*0C\r" + std::string(5000, 'x') +
                                                  "\r\n$GPHDT,2.00,T*0F\r$GPHDT,3.00,T*0E\r\n");
    datagramSink ship(shipPort);
    toolResult r = runTool(toPorts({"--ship", log, "--fast", "--no-crlf"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        ship.receive(4, 500ms),
        (std::vector<std::string>{"$GPHDT,1.00,T*0C", "$GPHDT,2.00,T*0F", "$GPHDT,3.00,T*0E"}));
    // The warning about the long line comes before the summary on standard error.
    EXPECT_TRUE(r.err.starts_with("navreplay: " + log +
                                  ": skipping a line longer than 1024 bytes, which no datagram "
                                  "can carry\nnavreplay: sent 3 sentences (ship 3, rov 0) in "))
        << r.err;
    // The summary closes with the count of skipped long lines.
    EXPECT_TRUE(r.err.ends_with("; 1 lines longer than 1024 bytes skipped\n")) << r.err;

    // Standard input, the same bytes.
    toolResult piped = runTool(
        {"/bin/sh", "-c",
         "exec \"$0\" --ship - --fast --ship-port " + std::to_string(shipPort) + " < \"$1\"",
         NAVREPLAY_PATH, log});
    // "$0" is the navreplay binary and "$1" the log; exec replaces the shell, so the status is
    // navreplay's own, and "-" reads the redirected file.
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.err.find("sent 3 sentences (ship 3, rov 0)"), std::string::npos) << piped.err;

    // A line that never ends: the replayer's memory stays flat while it reads, and it gives up
    // on such input instead of reading it for ever. A reader that gathered the line would pass
    // the bound within a second.
    e2e::process endless(toPorts({"--ship", "/dev/zero", "--fast", "--duration", "30"}));
    long maxKb = 0;
    // Samples the resident size every 50 ms for at most 2 s, and stops the process early if it
    // passes 64 MiB, so a runaway reader cannot exhaust the test machine.
    for (int i = 0; i < 40 && endless.alive(); ++i) {
        std::this_thread::sleep_for(50ms);
        maxKb = std::max(maxKb, residentKb(endless.pid()));
        if (maxKb > 64 * 1024) endless.stop();
    }
    EXPECT_LT(maxKb, 64 * 1024);
    // /dev/zero gives bytes with no line end ever, so the replayer must give up on its own, with
    // status 1.
    EXPECT_EQ(endless.waitExit(3s), 1);
    EXPECT_EQ(endless.err(),
              "navreplay: /dev/zero has no line end in its first 1 MiB: no log of lines\n");
}

TEST(Navreplay, AReplayThatSendsNothingIsAFailure) {
    tempDir dir;
    std::string log = dir.write("one.nmea", "$GPHDT,1.00,T*0C\n");
    struct failureCase {
        const char *name;
        std::vector<std::string> args;
        std::string err;  // the end of standard error
    };
    // Each case must end with status 1 and with the given text at the end of standard error.
    const failureCase cases[] = {
        {"a directory",
         {"--ship", dir.path("")},
         "cannot read " + dir.path("") + ": Is a directory\n"},
        {"a file of comments",
         {"--ship", dir.write("empty.nmea", "# nothing\n\n"), "--loop"},
         " holds no sentence to send\n"},
        // The private namespace has no route there: every send fails at once and nothing leaves.
        {"every send failing",
         {"--ship", log, "--host", "192.0.2.1"},
         "; 1 sends failed\nnavreplay: every send failed: Network is unreachable\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("--fast");
        // A longer limit than the default, since the failing-send case may wait on the network.
        toolResult r = runTool(toPorts(args), 10s);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    }
}

TEST(Navreplay, SimulationSendsValidSentencesToBothPorts) {
    datagramSink ship(shipPort);
    datagramSink rov(rovPort);
    toolResult r = runTool(toPorts({"--simulate", "--fast", "--count", "15", "--echo"}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> shipGot = ship.receive(13, 500ms);
    std::vector<std::string> rovGot = rov.receive(4, 500ms);
    // Of 15 sentences, 12 went to the ship in a repeating ZDA, GGA, VTG, HDT cycle and 3 GGA went
    // to the vehicle.
    ASSERT_EQ(shipGot.size(), 12u);
    ASSERT_EQ(rovGot.size(), 3u);
    const char *order[] = {"$GPZDA,", "$GPGGA,", "$GPVTG,", "$GPHDT,"};
    for (std::size_t i = 0; i < shipGot.size(); ++i) {
        EXPECT_TRUE(shipGot[i].starts_with(order[i % 4])) << shipGot[i];
        ASSERT_TRUE(shipGot[i].ends_with("\r\n"));
        // The CR LF is cut off before the checksum is checked, since the checksum covers only the
        // sentence.
        EXPECT_TRUE(nmeaChecksumValid(shipGot[i].substr(0, shipGot[i].size() - 2))) << shipGot[i];
    }
    for (const auto &s : rovGot) {
        EXPECT_TRUE(s.starts_with("$GPGGA,")) << s;
        EXPECT_TRUE(nmeaChecksumValid(s.substr(0, s.size() - 2))) << s;
    }
    // The echo shows exactly what went out, stream by stream.
    std::vector<std::string> echoed = splitLines(r.out);
    ASSERT_EQ(echoed.size(), 15u);
    // s and v walk the ship and vehicle datagrams in step with the echo; at() fails the test if
    // the echo shows more than arrived.
    std::size_t s = 0, v = 0;
    for (const auto &line : echoed) {
        if (line.starts_with("ship ")) {
            EXPECT_EQ(line.substr(5) + "\r\n", shipGot.at(s++));
        } else {
            EXPECT_EQ(line.substr(0, 4), "rov ");
            EXPECT_EQ(line.substr(4) + "\r\n", rovGot.at(v++));
        }
    }
}

TEST(Navreplay, StopsAtTheDurationOrOnCtrlC) {
    datagramSink ship(shipPort);
    toolResult timed = runTool(toPorts({"--simulate", "--duration", "0.3"}), 10s);
    EXPECT_EQ(timed.status, 0);
    EXPECT_TRUE(timed.err.starts_with("navreplay: sent ")) << timed.err;
    // Drains what the timed run sent, so the next run's first four datagrams are its own.
    ship.receive(100, 200ms);  // what the timed run sent

    e2e::process running(toPorts({"--simulate"}));
    // The four sentences of one simulated second show the run is sending before it is interrupted.
    ASSERT_EQ(ship.receive(4, 5000ms).size(), 4u);  // the first simulated second
    kill(running.pid(), SIGINT);
    EXPECT_EQ(running.waitExit(5s), 0);
    EXPECT_TRUE(running.err().starts_with("navreplay: sent ")) << running.err();
}

// Every place a replay can wait, with 30 s ahead: a stop ends it within 2 s, with the summary and
// status 0.
TEST(Navreplay, AStopEndsItAtOnceWhateverItWasWaitingFor) {
    tempDir dir;
    std::string fifo = dir.path("silent.fifo");
    // Opening a FIFO for reading waits until a writer opens it, and no one ever does here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string gap = dir.write("gap.nmea",
                                "2014-08-01T00:00:00Z $GPHDT,1.00,T*0C\n"
                                "2014-08-01T00:00:30Z $GPHDT,2.00,T*0F\n");
    struct stopCase {
        const char *name;
        std::vector<std::string> args;
        bool firstSent;  // the stop comes after the first sentence arrived
    };
    const stopCase cases[] = {
        {"a FIFO no one writes to", {"--ship", fifo}, false},
        {"standard input that stays silent", {"--ship", "-"}, false},
        {"a 30 s gap in a recording", {"--ship", gap}, true},
        {"a 30 s wait at a fixed rate", {"--ship", gap, "--rate", "0.0333"}, true},
        // Nothing to wait for at all.
        {"sending as fast as it can", {"--simulate", "--fast"}, true},
        // Standard output is a pipe that nobody reads here: it fills, and the echo waits on it.
        {"echoing to a reader that stopped reading", {"--simulate", "--fast", "--echo"}, true},
        {"echoing each line to a reader that stopped reading",
         {"--simulate", "--rate", "100000", "--echo"},
         true},
    };
    // Every waiting case is tried with each of the three stop signals: 21 runs in all.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + sigabbrev_np(signal));
            datagramSink ship(shipPort);
            // Standard input, for "-", is a pipe whose writer (this test) stays silent.
            int silent[2];
            // The child inherits the read end of this pipe as its standard input; the test's own
            // input is restored at once after the spawn.
            ASSERT_EQ(pipe(silent), 0);
            int ownInput = dup(STDIN_FILENO);
            dup2(silent[0], STDIN_FILENO);
            e2e::process replay(toPorts(c.args));
            dup2(ownInput, STDIN_FILENO);
            close(ownInput);
            // The parent's read end is closed, but the write end stays open until the run has
            // ended, so the child never sees end of input.
            close(silent[0]);
            if (c.firstSent) {
                // For cases that send, the stop comes after the first datagram, so it lands in the
                // wait that follows it.
                ASSERT_EQ(ship.receive(1, 5000ms).size(), 1u);
            }
            // Waits until the signal will be caught, so it cannot end the process by its default
            // action before the handler is installed.
            ASSERT_TRUE(waitForSignalHandler(replay.pid(), signal))
                << "the stop would come too soon";
            kill(replay.pid(), signal);
            EXPECT_EQ(replay.waitExit(2s), 0) << e2e::howItEnded(replay);
            EXPECT_TRUE(replay.err().starts_with("navreplay: sent ")) << replay.err();
            // Closing the write end only now keeps the child's input silent for the whole case.
            close(silent[1]);
        }
    }
}

TEST(Navreplay, AShipLineAndAVehicleLineDueTogetherGoShipFirst) {
    tempDir dir;
    // Within each file the second line is 0.2 s after the first; the vehicle's times sit 5 s later
    // but line up with the ship's, so lines fall due in pairs.
    std::string shipLog = dir.write("ship.nmea",
                                    "2014-08-01T00:00:00Z $GPHDT,1.00,T*0C\n"
                                    "2014-08-01T00:00:00.2Z $GPHDT,2.00,T*0F\n");
    std::string rovLog = dir.write("rov.nmea",
                                   "2014-08-01T00:00:05Z $GPHDT,3.00,T*0E\n"
                                   "2014-08-01T00:00:05.2Z $GPHDT,4.00,T*09\n");
    // Three paces: as fast as possible, 20 a second, and the recorded pace when no pace option is
    // given.
    const std::vector<std::string> paces[] = {{"--fast"}, {"--rate", "20"}, {}};
    for (const auto &pace : paces) {
        SCOPED_TRACE(pace.empty() ? "--recorded-pace" : pace[0]);
        datagramSink ship(shipPort);
        datagramSink rov(rovPort);
        // The vehicle's file is listed first on the command line: the order is the streams'.
        std::vector<std::string> args = {"--rov", rovLog, "--ship", shipLog, "--echo"};
        args.insert(args.end(), pace.begin(), pace.end());
        toolResult r = runTool(toPorts(args));
        ASSERT_EQ(r.status, 0) << r.err;
        // In each pair the ship line comes first, even though --rov comes first on the command
        // line.
        EXPECT_EQ(r.out,
                  "ship $GPHDT,1.00,T*0C\nrov $GPHDT,3.00,T*0E\n"
                  "ship $GPHDT,2.00,T*0F\nrov $GPHDT,4.00,T*09\n");
    }
}

TEST(Navreplay, AFileWithoutTimesGoesAtTheStatedRateAndSaysSo) {
    tempDir dir;
    std::string gyro;
    // Fifteen heading sentences with no time stamp and no timed sentence among them.
    for (int i = 0; i < 15; ++i) gyro += "$GPHDT,218.83,T*05\n";
    std::string log = dir.write("gyro.nmea", gyro);
    datagramSink ship(shipPort);
    auto start = std::chrono::steady_clock::now();
    toolResult r = runTool(toPorts({"--ship", log}));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ship.receive(16, 500ms).size(), 15u);
    // 10 a second: the 15th line goes 1.4 s after the first, never sooner.
    EXPECT_GE(took, 1400ms);
    EXPECT_TRUE(
        r.err.starts_with("navreplay: " + log +
                          ": no time stamp or timed sentence in its first 10 lines: sending "
                          "them at 10 a second until one comes (--rate to choose)\n"))
        << r.err;
}

TEST(Navreplay, UsageErrorsGiveStatus2) {
    // The help text must list exit status 2 for a usage error.
    std::string help = checkHelpAndVersion(navreplay({}));
    EXPECT_NE(help.find("  2  usage error"), std::string::npos);

    struct usageCase {
        std::vector<std::string> args;
        const char *why;
    };
    // Some expected texts end in a newline and so must match the whole message; the others are
    // prefixes.
    const usageCase cases[] = {
        {{}, "navreplay: nothing to send: give --ship FILE, --rov FILE or --simulate\n"},
        {{"--simulate", "--ship", "x.nmea"}, "navreplay: --simulate sends no files"},
        {{"--ship", "x.nmea", "--fast", "--rate", "5"}, "navreplay: give one pace"},
        {{"--ship", "x.nmea", "--course", "90"},
         "navreplay: --course sets up the simulation: use it with --simulate\n"},
        {{"--simulate", "--recorded-pace"}, "navreplay: --recorded-pace replays files"},
        {{"--simulate", "--lat", "91"}, "navreplay: --lat needs a number from -89 to 89, not '91'"},
        {{"--ship", "x.nmea", "--rate", "0"},
         "navreplay: --rate needs a number from 0.001 to 1e+09, not '0'\n"},
        {{"--frobnicate"}, "navreplay: unknown option --frobnicate\n"},
        {{"--ship", "-", "--loop"}, "navreplay: --loop starts files again; standard input"},
        {{"--ship", "-", "--rov", "-"}, "navreplay: only one of --ship and --rov can read"},
    };
    for (const auto &c : cases) {
        toolResult r = runTool(navreplay(c.args));
        EXPECT_EQ(r.status, 2) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_TRUE(r.err.starts_with(c.why)) << r.err;
    }

    // A missing file is not a usage error: it gives status 1 with the system's reason.
    toolResult missing = runTool(navreplay({"--ship", "/nonexistent/ship.nmea"}));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "navreplay: cannot read /nonexistent/ship.nmea: No such file or directory\n");
}

}  // namespace
