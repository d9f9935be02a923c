// navdisplay's command line: defaults, each option, and the mistakes it refuses.
#include "displayOptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// One command line and what parsing it must give; check runs only when it is set, and complaint is
// searched for in the reason the parser writes.
struct optionCase {
    std::vector<std::string> args;
    cli::parseOutcome outcome;
    std::function<void(const displayOptions &)> check;  // for outcome run
    const char *complaint = "";                         // part of the reason, for usage errors
};

// The URL is built from the listen address and HTTP port, and an IPv6 literal such as ::1 is put
// in brackets so that its colons are not read as the port separator.
TEST(PageUrl, PutsAnIpv6AddressInBrackets) {
    EXPECT_EQ(pageUrl("127.0.0.1", 8088), "http://127.0.0.1:8088/");
    EXPECT_EQ(pageUrl("::1", 8088), "http://[::1]:8088/");
}

TEST(DisplayOptions, ReadsEveryOptionAndRefusesMistakes) {
    // The table covers both "--opt value" and "--opt=value", the value ranges at each end, and
    // that --red-after must be above --amber-after (10 and 10 is refused). --listen takes an
    // address literal: ::1 runs, but a name such as loghost is refused.
    const optionCase cases[] = {
        {{},
         cli::parseOutcome::run,
         [](const displayOptions &o) {
             // With no arguments every checked field keeps its default; timeoutSeconds and retries
             // are not checked here.
             EXPECT_EQ(o.host, "127.0.0.1");
             EXPECT_EQ(o.port, 8080);
             EXPECT_EQ(o.intervalSeconds, 1);
             EXPECT_EQ(o.listen, "127.0.0.1");
             EXPECT_EQ(o.httpPort, 8088);
             EXPECT_EQ(o.historySeconds, 3600);
             EXPECT_EQ(o.recordDir, "");
             EXPECT_EQ(o.amberAfter, 5);
             EXPECT_EQ(o.redAfter, 30);
         }},
        {{"--host",   "loghost",        "--port=9000", "--interval",    "0.5",     "--timeout",
          "0.2",      "--retries",      "0",           "--listen",      "0.0.0.0", "--http-port",
          "0",        "--history",      "600",         "--amber-after", "2",       "--red-after=4",
          "--record", "/var/lib/navlog"},
         cli::parseOutcome::run,
         [](const displayOptions &o) {
             // Zero is accepted for --retries and --http-port, but it is refused for --port.
             EXPECT_EQ(o.host, "loghost");
             EXPECT_EQ(o.port, 9000);
             EXPECT_EQ(o.intervalSeconds, 0.5);
             EXPECT_EQ(o.timeoutSeconds, 0.2);
             EXPECT_EQ(o.retries, 0);
             EXPECT_EQ(o.listen, "0.0.0.0");
             EXPECT_EQ(o.httpPort, 0);
             EXPECT_EQ(o.historySeconds, 600);
             EXPECT_EQ(o.recordDir, "/var/lib/navlog");
             EXPECT_EQ(o.amberAfter, 2);
             EXPECT_EQ(o.redAfter, 4);
         }},
        {{"--port", "8080", "--help"}, cli::parseOutcome::help, nullptr},
        {{"--http-port", "65536"}, cli::parseOutcome::usageError, nullptr, "--http-port"},
        {{"--port", "0"}, cli::parseOutcome::usageError, nullptr, "--port"},
        {{"--interval", "0.05"}, cli::parseOutcome::usageError, nullptr, "--interval"},
        {{"--retries", "101"}, cli::parseOutcome::usageError, nullptr, "--retries"},
        {{"--history", "86401"}, cli::parseOutcome::usageError, nullptr, "--history"},
        {{"--amber-after", "10", "--red-after", "10"},
         cli::parseOutcome::usageError,
         nullptr,
         "--red-after"},
        {{"--amber-after", "0"}, cli::parseOutcome::usageError, nullptr, "--amber-after"},
        {{"--colour", "red"}, cli::parseOutcome::usageError, nullptr, "unknown option --colour"},
        {{"--listen"}, cli::parseOutcome::usageError, nullptr, "--listen needs a value"},
        {{"--record"}, cli::parseOutcome::usageError, nullptr, "--record needs a value"},
        {{"--listen", "loghost"}, cli::parseOutcome::usageError, nullptr, "--listen needs an IPv4"},
        {{"--listen", "::1"}, cli::parseOutcome::run, nullptr},
        {{"-h"}, cli::parseOutcome::help, nullptr},
        {{"--version"}, cli::parseOutcome::version, nullptr},
    };
    for (const optionCase &c : cases) {
        // argv[0] is the program name, as a real command line has it. The pointers point into
        // c.args, which outlives this pass of the loop, and const_cast is needed only because the
        // parser takes char **.
        std::vector<char *> argv{const_cast<char *>("navdisplay")};
        std::string shown;
        for (const std::string &a : c.args) {
            argv.push_back(const_cast<char *>(a.c_str()));
            shown += " " + a;
        }
        // A failure names the whole command line that caused it, so one loop can cover every case.
        SCOPED_TRACE("navdisplay" + shown);
        displayOptions options;
        std::string why;
        cli::parseOutcome outcome =
            parseDisplayOptions(static_cast<int>(argv.size()), argv.data(), options, why);
        // ASSERT stops at the first wrong outcome, since checking the options or the reason of a
        // wrongly parsed line would only add noise; the reason is printed with it.
        ASSERT_EQ(outcome, c.outcome) << why;
        // Only the two run cases that need field checks carry a check; every other case passes
        // nullptr and is skipped here.
        if (c.check) c.check(options);
        EXPECT_NE(why.find(c.complaint), std::string::npos) << why;
    }
}

}  // namespace
