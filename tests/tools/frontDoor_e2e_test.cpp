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

}  // namespace
