// What every companion program does the same way at its door: a command line it cannot take is
// one complaint, one hint and status 2.
#include <unistd.h>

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

// A name that cannot be looked up is found wrong only after the options are read: one that does
// not exist is the command line's fault, said the same way. One the name service cannot look up
// for now (none answers inside the private namespace, as at boot before the network is up) is no
// fault of the command: status 1, which a service restarts, and no hint. (navquery gives it its
// "no reply" status instead.)
TEST(FrontDoor, AHostThatIsNoHostIsAUsageErrorButAnUnansweredLookupIsNot) {
    struct lookupCase {
        std::string host;
        int status;
        std::string reason;
    };
    const lookupCase lookups[] = {
        {"no..such-host", 2, "Name or service not known"},
        {"no-such-host.invalid", 1, "Temporary failure in name resolution"},
    };
    for (const auto &l : lookups) {
        const std::vector<std::string> commands[] = {
            navreplay({"--simulate", "--host", l.host}),
            {NAVBRIDGE_PATH, "-", "--host", l.host, "--to", "ship"},
            {NAVBRIDGE_PATH, "--tcp", l.host + ":4001", "--to", "ship"},
        };
        for (const auto &argv : commands) {
            std::string name = argv.front().substr(argv.front().rfind('/') + 1);
            SCOPED_TRACE(name + " " + argv[1] + " " + l.host);
            toolResult r = runTool(argv, 10s);
            EXPECT_EQ(r.status, l.status);
            std::string line = name + ": cannot resolve host '" + l.host + "': " + l.reason + "\n";
            EXPECT_EQ(r.err, l.status == 2
                                 ? line + "Try '" + name + " --help' for more information.\n"
                                 : line);
            EXPECT_EQ(r.out, "");
        }
    }
}

// The help or the version that cannot be written is a failure, said and given status 1, as for
// any other output: a full disk, or a reader that went away (a closed pipe, not a death by
// SIGPIPE, whatever the signal's disposition the program inherits).
TEST(FrontDoor, HelpOrVersionThatCannotBeWrittenIsAFailure) {
    for (const std::string &path :
         {std::string(NAVQUERY_PATH), std::string(NAVREPLAY_PATH), std::string(NAVBRIDGE_PATH)}) {
        std::string name = path.substr(path.rfind('/') + 1);
        for (const char *option : {"--help", "--version"}) {
            SCOPED_TRACE(name + " " + option);
            toolResult full =
                runTool({"/bin/sh", "-c", "exec \"$0\" \"$1\" > /dev/full", path, option});
            EXPECT_EQ(full.status, 1);
            EXPECT_EQ(full.err, name + ": cannot write output: No space left on device\n");

            int gone[2];
            ASSERT_EQ(pipe(gone), 0);
            close(gone[0]);
            e2e::process::options opts;
            opts.stdoutFd = gone[1];
            e2e::process p({path, option}, opts);
            close(gone[1]);
            EXPECT_EQ(p.waitExit(5s), 1) << e2e::howItEnded(p);
            EXPECT_EQ(p.err(), name + ": cannot write output: Broken pipe\n");
        }
    }
}

}  // namespace
