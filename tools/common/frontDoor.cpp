#include "common/frontDoor.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace cli {

parseOutcome readOptions(int argc, char **argv, const optionReader &readOption, std::string &why) {
    argReader args(argc, argv);
    while (args.next()) {
        if (args.name() == "--help" || args.name() == "-h") return parseOutcome::help;
        if (args.name() == "--version") return parseOutcome::version;
        why.clear();
        if (!readOption(args, why)) {
            if (why.empty()) why = args.error();
            return parseOutcome::usageError;
        }
    }
    return parseOutcome::run;
}

namespace {

// The help or the version written, or the program fails: a reader that went away (a closed
// pipe) or a full disk is a failure to say, as for any other output, not a success.
int finishAnswer(const program &p) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return exitOk;
    std::fprintf(stderr, "%s: cannot write output: %s\n", p.name, std::strerror(errno));
    return exitFailure;
}

}  // namespace

int answer(parseOutcome outcome, const program &p, const std::string &why) {
    switch (outcome) {
        case parseOutcome::help:
            std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write error, said and status 1
            std::fwrite(p.usage.data(), 1, p.usage.size(), stdout);
            return finishAnswer(p);
        case parseOutcome::version:
            std::signal(SIGPIPE, SIG_IGN);
            std::printf("%s %s\n", p.name, TAVRIN_VERSION);
            return finishAnswer(p);
        case parseOutcome::usageError:
        case parseOutcome::run:
            break;
    }
    return usageError(p, why);
}

int usageError(const program &p, const std::string &why) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", p.name, why.c_str(),
                 p.name);
    return exitUsage;
}

}  // namespace cli
