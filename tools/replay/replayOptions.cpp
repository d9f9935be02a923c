/*
 * Parses navreplay's command line into replayOptions. Each option goes through readOption, which
 * offers it to the pace options, then the simulation options, then the rest, and calls unknown on
 * any name none of them takes. optionState gathers across all options what a single option cannot
 * show: how many pace options came, whether --recorded-pace itself was one, and a simulation
 * option's name. Only after every option is read does checkCombination refuse the mixes that would
 * otherwise be silently ignored.
 */
#include "replay/replayOptions.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "common/cliArgs.h"

namespace {

// %g keeps the help text short: untimedLinesPerSecond of 10 prints as "10", not "10.000000"; it
// keeps at most six significant digits.
std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Built once from the shared default ports and untimedLinesPerSecond, so the help text cannot
// disagree with the defaults the options start from.
const std::string usage =
    std::string(
        "Usage: navreplay [OPTION]...\n"
        "Sends NMEA 0183 sentences, one a datagram, to a navigation data server: recorded ones "
        "from\n"
        "log files, or those of a simulated ship and of a vehicle diving beneath it.\n"
        "\n"
        "What to send (files, or --simulate):\n"
        "  --ship FILE           replay FILE to the ship port ('-': standard input)\n"
        "  --rov FILE            replay FILE to the vehicle port ('-': standard input)\n"
        "  --simulate            send a simulated ship's ZDA, GGA, VTG and HDT and the vehicle's\n"
        "                        GGA (its depth in the altitude field) for every simulated\n"
        "                        second; the simulated clock starts at the host clock\n"
        "\n"
        "Where to:\n"
        "  --host HOST           server address or name (default 127.0.0.1)\n"
        "  --ship-port PORT      (default ") +
    std::to_string(cli::defaultShipPort) +
    ")\n"
    "  --rov-port PORT       (default " +
    std::to_string(cli::defaultVehiclePort) +
    ")\n"
    "\n"
    "Pace (one of these):\n"
    "  --recorded-pace       as recorded, from the lines' time stamps or else the sentences'\n"
    "                        own UTC times (the default for files); lines before the\n"
    "                        first that carries a time go at " +
    number(untimedLinesPerSecond) +
    " a second, so a log without\n"
    "                        times (a gyro's HDT) is said and sent at that rate\n"
    "  --rate N              N sentences a second on each stream; with --simulate,\n"
    "                        N simulated seconds a second (default 1)\n"
    "  --fast                as fast as possible; the simulation then runs its seconds\n"
    "                        back to back\n"
    "\n"
    "When to stop (at the end of the files, if none of these):\n"
    "  --loop                start each file again at its end\n"
    "  --count N             stop after N sentences in all\n"
    "  --duration SECONDS    stop after SECONDS\n"
    "\n"
    "  --restamp             move every time in the files by one offset, so that the first\n"
    "                        one is the host clock's now: the date and time of ZDA and the\n"
    "                        time of day of GGA, RMC, GNS, GST, GBS and GLL, checksums\n"
    "                        recomputed; a looped file moves on by its length each round\n"
    "  --no-crlf             send sentences without the CR LF line end\n"
    "  --echo                print each sentence sent on standard output, after its stream's\n"
    "                        name (ship or rov) and a blank\n"
    "  -h, --help            show this help and exit\n"
    "  --version             show the version and exit\n"
    "\n"
    "Simulation (with --simulate):\n"
    "  --lat DEGREES         start latitude, north positive (default 36.75)\n"
    "  --lon DEGREES         start longitude, east positive (default -122.05)\n"
    "  --course DEGREES      ship's course and heading, true (default 90)\n"
    "  --speed KNOTS         ship's speed (default 2)\n"
    "  --dive-depth METRES   depth at which the vehicle stops descending (default 1000)\n"
    "  --descent-rate M/S    vehicle's descent rate (default 0.5)\n"
    "\n"
    "In log files, lines starting with '#' and blank lines are skipped, and a leading time\n"
    "stamp such as '2014-08-01T00:00:00.814000Z ' is removed. LF, CR LF and a lone CR all\n"
    "end a line. A line longer than 1024 bytes (the longest datagram) is skipped, with a\n"
    "warning, and counted in the summary; input with no line end in its first MiB is no log,\n"
    "and its reading ends with an error. A progress line is shown on standard error once a\n"
    "second when it is a terminal, and a summary line at the end. Ctrl-C, SIGTERM or SIGHUP\n"
    "stops at once, even under --fast, while a file (a FIFO, a pipe) gives nothing to read\n"
    "or while --echo's reader takes nothing, and prints the summary. A ship line and a\n"
    "vehicle line due at the same moment go ship first.\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  a file could not be read or held no sentence, every send failed, no socket\n"
    "     could be made, --echo output could not be written, or the name service did\n"
    "     not answer (not up yet)\n"
    "  2  usage error (unknown option, bad value, a host name that does not exist)\n";

struct optionState {
    // Counts every pace option, repeats included: "--rate 2 --rate 3" counts 2 and is refused,
    // though both name the same pace.
    int paces = 0;  // how many pace options were given
    // o.pace starts as paceMode::recorded, so o.pace alone cannot tell a given --recorded-pace
    // from the default; this flag can.
    bool recordedGiven = false;
    // Overwritten by each simulation option, so the complaint names the last one given.
    std::string simOption;  // a simulation option given, for the complaint
};

// known tells the caller whether the name was a simulation option; the return value only says
// whether its value was read and in range.
bool readSimulationOption(cli::argReader &args, replayOptions &o, optionState &st, bool &known) {
    std::string_view name = args.name();
    sim::simulationParams &p = o.sim;
    bool ok = false;
    known = true;
    if (name == "--lat") {
        ok = args.number(p.startLat, -89, true, 89);
    } else if (name == "--lon") {
        ok = args.number(p.startLon, -180, true, 180);
    } else if (name == "--course") {
        ok = args.number(p.course, 0, true, 359.99);
    } else if (name == "--speed") {
        ok = args.number(p.speed, 0, true, 100);
    } else if (name == "--dive-depth") {
        ok = args.number(p.diveDepth, 0, true, 12000);
    } else if (name == "--descent-rate") {
        ok = args.number(p.descentRate, 0, false, 100);
    } else {
        known = false;
        return false;
    }
    // Recorded even when the value was refused.
    st.simOption = name;
    return ok;
}

// o.pace is set before the value is read, so a refused --rate still leaves paceMode::rate behind.
bool readPaceOption(cli::argReader &args, replayOptions &o, optionState &st, bool &known) {
    std::string_view name = args.name();
    bool ok = false;
    known = true;
    if (name == "--recorded-pace") {
        o.pace = paceMode::recorded;
        ok = args.flag();
    } else if (name == "--rate") {
        o.pace = paceMode::rate;
        // 0.001 is the lowest rate, so the 1 / rate in the simulation and the sent / rate in the
        // file pace never divide by zero.
        ok = args.number(o.rate, 0.001, true);
    } else if (name == "--fast") {
        o.pace = paceMode::fast;
        ok = args.flag();
    } else {
        known = false;
        return false;
    }
    ++st.paces;
    // The OR keeps it true once set, so a later --fast cannot hide an earlier --recorded-pace.
    st.recordedGiven = st.recordedGiven || o.pace == paceMode::recorded;
    return ok;
}

// The return value is whether the option and its value were read; known decides whether to stop at
// a group or try the next.
bool readOption(cli::argReader &args, replayOptions &o, optionState &st) {
    bool known = false;
    bool ok = readPaceOption(args, o, st, known);
    if (known) return ok;
    ok = readSimulationOption(args, o, st, known);
    if (known) return ok;

    std::string_view name = args.name();
    if (name == "--ship") return args.text(o.shipFile);
    if (name == "--rov") return args.text(o.vehicleFile);
    // The assignment's value, true, lets the && both set the flag and report success, and only
    // when flag() succeeds.
    if (name == "--simulate") return args.flag() && (o.simulate = true);
    if (name == "--host") return args.text(o.host);
    if (name == "--ship-port") return args.port(o.shipPort);
    if (name == "--rov-port") return args.port(o.vehiclePort);
    if (name == "--loop") return args.flag() && (o.loop = true);
    if (name == "--restamp") return args.flag() && (o.restamp = true);
    if (name == "--count") return args.count(o.count);
    if (name == "--duration") return args.number(o.duration, 0, false, 1e8);
    // Here the assignment yields false, so the ! turns it into success while clearing crlf.
    if (name == "--no-crlf") return args.flag() && !(o.crlf = false);
    if (name == "--echo") return args.flag() && (o.echo = true);
    // Only reached by a name that no branch above took.
    return args.unknown();
}

// Combinations that would be silently ignored are refused instead.
bool checkCombination(const replayOptions &o, const optionState &st, std::string &why) {
    // The checks run in order and the first that fails gives the reason: "--ship - --rov - --loop"
    // reports the shared standard input, not the loop.
    bool files = !o.shipFile.empty() || !o.vehicleFile.empty();
    if (!files && !o.simulate) {
        why = "nothing to send: give --ship FILE, --rov FILE or --simulate";
    } else if (files && o.simulate) {
        why = "--simulate sends no files: give either files or --simulate";
    } else if (st.paces > 1) {
        why = "give one pace: --recorded-pace, --rate or --fast";
    } else if (o.simulate && st.recordedGiven) {
        why = "--recorded-pace replays files; the simulation has no recording";
    } else if (o.simulate && o.restamp) {
        why = "--restamp moves recorded times; the simulation's are the host clock's already";
    } else if (o.simulate && o.loop) {
        why = "--loop replays files; the simulation runs until stopped";
    } else if (o.shipFile == "-" && o.vehicleFile == "-") {
        why = "only one of --ship and --rov can read standard input";
    } else if (o.loop && (o.shipFile == "-" || o.vehicleFile == "-")) {
        why = "--loop starts files again; standard input cannot be read twice";
    } else if (!o.simulate && !st.simOption.empty()) {
        why = st.simOption + " sets up the simulation: use it with --simulate";
    } else {
        return true;
    }
    return false;
}

}  // namespace

// Defined after usage in the same translation unit, so usage is already built when this is
// initialised.
const cli::program navreplayProgram{"navreplay", usage};

// cli::readOptions calls the lambda once per option; the lambda ignores its own why string, and
// readOptions fills why for its own errors.
cli::parseOutcome parseReplayOptions(int argc, char **argv, replayOptions &o, std::string &why) {
    optionState st;
    auto outcome = cli::readOptions(
        argc, argv, [&](cli::argReader &args, std::string &) { return readOption(args, o, st); },
        why);
    // The combination is checked only when reading asks for a run, so --help, --version or an
    // earlier error skip it; a refused combination becomes a usage error, exit status 2 in the
    // help.
    if (outcome == cli::parseOutcome::run && !checkCombination(o, st, why)) {
        return cli::parseOutcome::usageError;
    }
    return outcome;
}
