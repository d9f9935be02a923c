// What every companion program does the same way at its door: a command line it cannot take is
// one complaint, one hint and status 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolRun.h"

namespace {

using namespace toolsE2e;

TEST(FrontDoor, AnEmptyOptionValueIsAUsageError) {
    // An empty value is a slip (an unset variable in a script), never a choice: taken, it would
    // fall back to a default (all channels, the usual host) or to a file that is not there.
    struct emptyCase {
        std::vector<std::string> program;
        std::string option;
        std::vector<std::string> rest;  // what makes the command line whole otherwise
    };
    const emptyCase cases[] = {
        {navquery({}), "--host", {}},
        {navquery({}), "--channels", {}},
        {navquery({}), "--format", {}},
        {navquery({}), "--timeout", {}},
        {navreplay({}), "--ship", {}},
        {navreplay({}), "--host", {"--simulate"}},
        {navreplay({}), "--rate", {"--simulate"}},
        {{NAVBRIDGE_PATH}, "--tcp", {"--to", "ship"}},
        {{NAVBRIDGE_PATH}, "--host", {"-", "--to", "ship"}},
    };
    for (const auto &c : cases) {
        const std::string &path = c.program.front();
        std::string name = path.substr(path.rfind('/') + 1);
        for (bool inlineForm : {true, false}) {
            std::vector<std::string> argv = c.program;
            if (inlineForm) {
                argv.push_back(c.option + "=");
            } else {
                argv.insert(argv.end(), {c.option, ""});
            }
            argv.insert(argv.end(), c.rest.begin(), c.rest.end());
            SCOPED_TRACE(name + " " + argv[1] + (inlineForm ? "" : " ''"));
            toolResult r = runTool(argv);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, name + ": " + c.option + " needs a value, not an empty one\nTry '" +
                                 name + " --help' for more information.\n");
            EXPECT_EQ(r.out, "");
        }
    }
}

// A name that cannot be looked up is found wrong only after the options are read; it is still
// the command line's fault, said the same way. (navquery waits and tries again instead: at boot
// the name server may not be up yet.)
TEST(FrontDoor, AHostThatIsNoHostIsAUsageError) {
    const std::string host = "no-such-host.invalid";
    const std::vector<std::string> commands[] = {
        navreplay({"--simulate", "--host", host}),
        {NAVBRIDGE_PATH, "-", "--host", host, "--to", "ship"},
        {NAVBRIDGE_PATH, "--tcp", host + ":4001", "--to", "ship"},
    };
    for (const auto &argv : commands) {
        std::string name = argv.front().substr(argv.front().rfind('/') + 1);
        SCOPED_TRACE(name + " " + argv[1]);
        toolResult r = runTool(argv, 10s);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.starts_with(name + ": cannot resolve host '" + host + "': ")) << r.err;
        EXPECT_TRUE(r.err.ends_with("\nTry '" + name + " --help' for more information.\n"))
            << r.err;
        EXPECT_EQ(splitLines(r.err).size(), 2u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
