/*
 * Turns navquery's command line into a queryOptions. readOption takes each option by name and
 * hands it to the argReader's helpers, or to the small readers here for the format, the judged
 * source and the maximum age. parseQueryOptions runs cli::readOptions with readOption. Only when
 * the outcome is run does it check the channel list against the built-in names, so an unknown
 * channel is a usage error before anything is sent.
 */
#include "query/queryOptions.h"

#include <vector>

#include "common/cliArgs.h"

namespace {

// The default port is spliced in from cli::defaultQueryPort, so the help text follows that
// constant rather than a number written here.
const std::string usage =
    std::string(
        "Usage: navquery [OPTION]...\n"
        "Asks a navigation data server for its channel names and current values, and prints them.\n"
        "\n"
        "  --host HOST          server address or name (default 127.0.0.1)\n"
        "  --port PORT          server query port (default ") +
    std::to_string(cli::defaultQueryPort) +
    ")\n"
    "  --timeout SECONDS    how long to wait for each reply (default 1)\n"
    "  --retries N          how many times to ask again when no reply comes (default 2)\n"
    "  --format FORMAT      table, csv or json (default: table on a terminal, csv otherwise)\n"
    "  --channels LIST      only these channels, comma-separated names as in the header\n"
    "  --list-channels      print the channel names, one a line, and exit\n"
    "  --ages               add the data ages as CSV columns or JSON keys named\n"
    "                       SHIP.GPS.TIME.AGE and ROV.POSITION.LAT.UTC.AGE (the table\n"
    "                       always shows them)\n"
    "  --max-age SECONDS    exit with status 5 when a data age exceeds SECONDS, is\n"
    "                       unknown, or is more than --clock-tolerance below 0\n"
    "  --source WHICH       whose data --max-age judges: ship, rov or both (default both)\n"
    "  --clock-tolerance SECONDS\n"
    "                       how far ahead of the host clock data may be dated before\n"
    "                       --max-age calls it stale, the clocks disagreeing (default 2)\n"
    "  --watch              ask again every interval until stopped (Ctrl-C, SIGTERM,\n"
    "                       SIGHUP), even while its reader takes nothing\n"
    "  --interval SECONDS   time between records in watch mode (default 1)\n"
    "  --count N            stop after N records (implies --watch)\n"
    "  -h, --help           show this help and exit\n"
    "  --version            show the version and exit\n"
    "\n"
    "Data ages, in seconds, come from the record's own fields: the ship's is\n"
    "LOGHOST.SYSTEM.UTC minus SHIP.GPS.TIME (its last date-and-time sentence), the vehicle's\n"
    "LOGHOST.SYSTEM.UTC minus ROV.POSITION.LAT.UTC (its last fix). A time of 0 means nothing\n"
    "has been received yet: the age is then unknown, empty in CSV, null in JSON, and stale\n"
    "for --max-age. A record whose LOGHOST.SYSTEM.UTC is no time (nan) gives no age at all:\n"
    "--max-age then calls it a malformed reply.\n"
    "\n"
    "JSON: numbers as numbers; NO_ITEM, inf and nan as null; the timestamp text and the time\n"
    "zone as strings.\n"
    "\n"
    "In watch mode a poll that fails is reported on standard error and watching goes on,\n"
    "from the first poll: a watch started before the server waits for it. The exit status\n"
    "is then that of the first failure. Only a host name that does not exist, and output\n"
    "that cannot be written, end the watch.\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  other failure (no socket, output could not be written)\n"
    "  2  usage error (unknown option, bad value, unknown channel, no such host)\n"
    "  3  no reply in time, nothing listens on the port, the network is unreachable or\n"
    "     refuses the route, or the host name could not be looked up for now\n"
    "  4  malformed reply\n"
    "  5  stale data (a judged data age above --max-age, unknown, or dated ahead of the\n"
    "     host clock by more than --clock-tolerance)\n";

// o.format is only set when a word is given; left empty, navquery picks table on a terminal and
// csv otherwise. Only a word that was read but is not one of the three fills why here.
bool readFormat(cli::argReader &args, queryOptions &o, std::string &why) {
    std::string name;
    if (!args.text(name)) return false;
    if (name == "table") {
        o.format = navproto::outputFormat::table;
    } else if (name == "csv") {
        o.format = navproto::outputFormat::csv;
    } else if (name == "json") {
        o.format = navproto::outputFormat::json;
    } else {
        why = "--format needs table, csv or json, not '" + name + "'";
        return false;
    }
    return true;
}

// The command-line word "rov" maps to judgedSource::vehicle. judgeAges checks the ship unless the
// source is vehicle, and the vehicle unless it is ship, so both checks both.
bool readSource(cli::argReader &args, queryOptions &o, std::string &why) {
    std::string name;
    if (!args.text(name)) return false;
    if (name == "both") {
        o.ageSource = judgedSource::both;
    } else if (name == "ship") {
        o.ageSource = judgedSource::ship;
    } else if (name == "rov") {
        o.ageSource = judgedSource::vehicle;
    } else {
        why = "--source needs ship, rov or both, not '" + name + "'";
        return false;
    }
    return true;
}

// Setting maxAge, even to 0, is what turns on age judging after each record in navquery's
// pollRecord; left unset, no age is judged.
bool readMaxAge(cli::argReader &args, queryOptions &o) {
    double seconds = 0;
    if (!args.number(seconds, 0, true)) return false;
    o.maxAge = seconds;
    return true;
}

// Unknown names are a usage error, found before anything is sent.
bool checkChannels(const queryOptions &o, std::string &why) {
    if (o.channels.empty()) return true;
    const auto &known = navproto::knownChannels();
    std::vector<std::string_view> names(known.begin(), known.end());
    std::vector<std::size_t> positions;
    return navproto::selectChannels(o.channels, names, positions, why);
}

// Each branch returns the helper's verdict, so a bad value stops parsing at that option. Names not
// matched here go to args.unknown().
bool readOption(cli::argReader &args, queryOptions &o, std::string &why) {
    std::string_view name = args.name();
    if (name == "--host") return args.text(o.host);
    if (name == "--port") return args.port(o.port);
    if (name == "--timeout") return args.number(o.timeoutSeconds, 0, false, 3600);
    if (name == "--retries") return args.count(o.retries, 0, 100);
    if (name == "--format") return readFormat(args, o, why);
    if (name == "--channels") return args.text(o.channels);
    // The && makes the assignment run only after flag() succeeds. Since the assigned value is
    // true, the whole expression is then true.
    if (name == "--list-channels") return args.flag() && (o.listChannels = true);
    if (name == "--ages") return args.flag() && (o.ages = true);
    if (name == "--max-age") return readMaxAge(args, o);
    if (name == "--source") return readSource(args, o, why);
    if (name == "--clock-tolerance") return args.number(o.clockTolerance, 0, true, 1e6);
    if (name == "--watch") return args.flag() && (o.watch = true);
    if (name == "--interval") return args.number(o.intervalSeconds, 0, false, 1e6);
    // A count also sets watch, since counting records only means something when polling repeats.
    // The assignment happens only when the count itself was read.
    if (name == "--count") return args.count(o.count) && (o.watch = true);
    return args.unknown();
}

}  // namespace

// Pairs the program's name with its usage text, for cli::answer and cli::usageError to print.
const cli::program navqueryProgram{"navquery", usage};

// Help, version and usage outcomes pass through unchanged. Only a run outcome has its channel list
// checked, and a bad name turns it into usageError with why naming the names.
cli::parseOutcome parseQueryOptions(int argc, char **argv, queryOptions &o, std::string &why) {
    auto outcome = cli::readOptions(
        argc, argv, [&](cli::argReader &args, std::string &w) { return readOption(args, o, w); },
        why);
    if (outcome == cli::parseOutcome::run && !checkChannels(o, why)) {
        return cli::parseOutcome::usageError;
    }
    return outcome;
}
