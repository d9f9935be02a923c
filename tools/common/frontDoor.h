// What every companion program does before its own work: reads its options, answers --help and
// --version, turns a bad command line into one complaint and one hint, and ends with one of the
// shared exit statuses.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/cliArgs.h"

namespace cli {

// The exit statuses, one meaning each across the programs. 3 to 5 are those of a program that
// asks the server (navquery); the others use 0 to 2 only.
enum exitStatus : int {
    exitOk = 0,
    exitFailure = 1,    // something failed that is not one of the below
    exitUsage = 2,      // the command line is wrong
    exitNoReply = 3,    // no reply in time, nothing listens, or no way there
    exitMalformed = 4,  // a reply that is not what the server sends
    exitStale = 5,      // data older than asked for
};

enum class parseOutcome { run, help, version, usageError };

struct program {
    const char *name;        // "navquery"
    std::string_view usage;  // the whole --help text
};

// Reads one option at args.name(); false with a complaint (in why, or else args.error()) when
// it is wrong. Unknown names end with args.unknown().
using optionReader = std::function<bool(argReader &args, std::string &why)>;

// Reads the command line to its end with readOption, "-h", "--help" and "--version" taken
// first wherever they stand. why holds the complaint of a usage error.
parseOutcome readOptions(int argc, char **argv, const optionReader &readOption, std::string &why);

// Answers a command line that does not run the program: the help on standard output, the
// version, or the complaint with the hint to --help on standard error. Returns the status.
int answer(parseOutcome outcome, const program &p, const std::string &why);

// "NAME: why" and the hint to --help on standard error; returns exitUsage. For what can only be
// found wrong after reading (a host that is no host).
int usageError(const program &p, const std::string &why);

}  // namespace cli
