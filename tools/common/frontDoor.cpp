#include "common/frontDoor.h"

#include <cstdio>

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

int answer(parseOutcome outcome, const program &p, const std::string &why) {
    switch (outcome) {
        case parseOutcome::help:
            std::fwrite(p.usage.data(), 1, p.usage.size(), stdout);
            return exitOk;
        case parseOutcome::version:
            std::printf("%s %s\n", p.name, TAVRIN_VERSION);
            return exitOk;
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
