/*
 * Turns navbridge's arguments into a bridgeOptions. cli::readOptions hands each option to
 * readOption, which tries it as a source, then as a serial setting, then as any other option, and
 * leaves the rest to args.unknown. Sources are appended in the order given, and a serial setting
 * always applies to the last of them, so --baud, --parity and --stop-bits must come after their
 * --serial. Only once every option is read does parseBridgeOptions require a source and a --to, so
 * these may come in any order.
 */
#include "bridge/bridgeOptions.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "common/cliArgs.h"

namespace {

// The --help text. Its default ports come from the same constants bridgeOptions starts from; its
// lists of baud rates and values are written out by hand and must match the checks below.
const std::string usage =
    "Usage: navbridge [OPTION]... SOURCE... --to ship|rov\n"
    "Reads NMEA 0183 sentences from serial lines, TCP streams, UDP ports or standard input,\n"
    "checks them, and sends each one as a datagram of its own, with its CR LF, to a\n"
    "navigation data server's ship or vehicle port.\n"
    "\n"
    "Sources (one or more):\n"
    "  --serial DEVICE       a serial line, read raw at 4800 baud, 8 data bits, no parity,\n"
    "                        1 stop bit unless the options after it say otherwise:\n"
    "    --baud N            1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 or 230400\n"
    "    --parity P          none, even or odd\n"
    "    --stop-bits N       1 or 2\n"
    "  --tcp HOST:PORT       a TCP stream to connect to (a serial-to-Ethernet converter)\n"
    "  --udp [ADDR:]PORT     a UDP port to listen on; a datagram may hold several sentences\n"
    "  -                     standard input; navbridge ends when it ends and is the only source\n"
    "A device that vanishes or a connection that closes is tried again after --retry seconds,\n"
    "then twice as long after each attempt that brings nothing, up to 30 s, with a log line\n"
    "when it goes, one if it keeps failing, and one when it is back.\n"
    "\n"
    "Where to:\n"
    "  --to ship|rov         the server's ship port or its vehicle port (required)\n"
    "  --host HOST           server address or name (default 127.0.0.1)\n"
    "  --ship-port PORT      (default " +
    std::to_string(cli::defaultShipPort) +
    ")\n"
    "  --rov-port PORT       (default " +
    std::to_string(cli::defaultVehiclePort) +
    ")\n"
    "\n"
    "What passes:\n"
    "  --checksum MODE       require: drop sentences with a wrong checksum or none (the\n"
    "                        default); verify: drop wrong ones, pass those without;\n"
    "                        ignore: pass all. Whatever the mode, a line that ends only\n"
    "                        where its datagram or standard input ends passes only with a\n"
    "                        right checksum: without one it may be cut short\n"
    "  --talker FROM=TO      send sentences of talker FROM as talker TO, with the checksum\n"
    "                        made right again; FROM may be * for every talker (not the\n"
    "                        proprietary $P sentences); may be given several times\n"
    "  --only TYPES          pass only these sentence types, e.g. GGA,ZDA,VTG,HDT\n"
    "Lines over 1022 bytes, and lines that are not NMEA (no leading $ or !, control bytes\n"
    "inside) are dropped; every drop is counted.\n"
    "\n"
    "  --stats SECONDS       a status line per source every SECONDS (default 60; 0: only at\n"
    "                        the end): sentences passed, dropped for checksum, not NMEA, too\n"
    "                        long, filtered out, counts by talker and type, and how long ago\n"
    "                        the last sentence passed\n"
    "  --retry SECONDS       time between attempts to reopen a source (default 3)\n"
    "  --verbose             log every line's fate\n"
    "  -h, --help            show this help and exit\n"
    "  --version             show the version and exit\n"
    "\n"
    "Logs go to standard error, never holding up a sentence: lines its reader does not\n"
    "take are dropped and counted. SIGINT, SIGTERM or SIGHUP ends navbridge with a last\n"
    "status line.\n"
    "\n"
    "Exit status:\n"
    "  0  success: stopped by a signal, or standard input ended\n"
    "  1  failure: a UDP port could not be bound (another program holds it), no\n"
    "     socket could be made, or the name service did not answer (not up yet)\n"
    "  2  usage error (unknown option, bad or empty value, a source named twice,\n"
    "     a host name that does not exist)\n"
    "\n"
    "Examples:\n"
    "  navbridge --serial /dev/ttyUSB0 --baud 4800 --talker HE=GP --to ship\n"
    "  navbridge --tcp 192.0.2.50:4001 --talker GN=GP --only GGA,ZDA,VTG --to ship\n"
    "  navbridge --udp 10110 --talker '*=GP' --to rov\n"
    "  printf '$GNHDT,271.5,T*2A\\r\\n' | navbridge - --talker GN=GP --to ship\n";

// The rates --baud takes; the usage text and the message in readSerialSetting repeat this list.
constexpr int baudRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

// "host:port", or with `hostOptional` just "port".
bool splitHostPort(std::string_view text, bool hostOptional, std::string &host, int &port) {
    std::size_t colon = text.rfind(':');
    std::string_view portText = colon == std::string_view::npos ? text : text.substr(colon + 1);
    if (colon == std::string_view::npos && !hostOptional) return false;
    host = colon == std::string_view::npos ? "" : std::string(text.substr(0, colon));
    // A colon with nothing before it, as in ":4001", is refused even when a host may be left out.
    if (colon != std::string_view::npos && host.empty()) return false;
    // The whole port text must be digits in 1..65535: "4001x" stops short of the end and "0" is
    // out of range, so both fail.
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    return ec == std::errc{} && end == portText.data() + portText.size() && port >= 1 &&
           port <= 65535;
}

// `known` tells the caller whether the name was one of the three; while it is false, the false
// return means the name is not a serial setting, not that it was wrong.
bool readSerialSetting(cli::argReader &args, bridgeOptions &o, std::string &why, bool &known) {
    std::string_view name = args.name();
    known = name == "--baud" || name == "--parity" || name == "--stop-bits";
    if (!known) return false;
    // A setting shapes the latest source only: after "--serial A --tcp h:1", a --baud is refused
    // rather than reaching back to A.
    if (o.sources.empty() || o.sources.back().kind != sourceKind::serial) {
        why = std::string(name) + " sets up the --serial before it: give --serial DEVICE first";
        return false;
    }
    serialSettings &s = o.sources.back().serial;
    long long n = 0;
    std::string text;
    if (name == "--baud") {
        // A number inside the range but missing from the list is refused next, with the accepted
        // rates named.
        if (!args.count(n, 1, 4000000)) return false;
        if (std::find(std::begin(baudRates), std::end(baudRates), n) == std::end(baudRates)) {
            why =
                "--baud needs one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, "
                "230400, not " +
                std::to_string(n);
            return false;
        }
        s.baud = static_cast<int>(n);
        return true;
    }
    if (name == "--stop-bits") {
        if (!args.count(n, 1, 2)) return false;
        s.stopBits = static_cast<int>(n);
        return true;
    }
    // Only --parity is left here; it is stored as the letter N, E or O that serialSettings holds.
    if (!args.text(text)) return false;
    if (text != "none" && text != "even" && text != "odd") {
        why = "--parity needs none, even or odd, not '" + text + "'";
        return false;
    }
    s.parity = text == "none" ? 'N' : text == "even" ? 'E' : 'O';
    return true;
}

// `known` starts true and turns false only for a name that is no source, so the caller tries it
// elsewhere.
bool readSource(cli::argReader &args, bridgeOptions &o, std::string &why, bool &known) {
    std::string_view name = args.name();
    sourceWanted s{};
    known = true;
    if (name == "-") {
        s.kind = sourceKind::standardInput;
        // `where` is "-" so that the duplicate check below catches a second -.
        s.where = "-";
    } else if (name == "--serial") {
        s.kind = sourceKind::serial;
        if (!args.text(s.where)) return false;
    } else if (name == "--tcp" || name == "--udp") {
        bool udp = name == "--udp";
        s.kind = udp ? sourceKind::udp : sourceKind::tcp;
        if (!args.text(s.where)) return false;
        if (!splitHostPort(s.where, udp, s.host, s.port)) {
            why = udp ? "--udp needs [ADDR:]PORT, not '" + s.where + "'"
                      : "--tcp needs HOST:PORT, not '" + s.where + "'";
            return false;
        }
        if (udp && s.host.empty()) s.host = "0.0.0.0";
    } else {
        known = false;
        return false;
    }
    if (std::any_of(o.sources.begin(), o.sources.end(), [&](const sourceWanted &x) {
            bool network = s.kind == sourceKind::tcp || s.kind == sourceKind::udp;
            return x.kind == s.kind &&
                   (network ? x.host == s.host && x.port == s.port : x.where == s.where);
        })) {
        why = s.kind == sourceKind::standardInput
                  ? "standard input (-) can be a source only once"
                  : std::string(name) + " " + s.where + " is named twice: each source only once";
        return false;
    }
    o.sources.push_back(std::move(s));
    return true;
}

// Sources are tried first, serial settings next; once either helper knows the name, its answer
// stands, true or false.
bool readOption(cli::argReader &args, bridgeOptions &o, std::string &why) {
    bool known = false;
    bool ok = readSource(args, o, why, known);
    if (!known) ok = readSerialSetting(args, o, why, known);
    if (known) return ok;
    std::string_view name = args.name();
    std::string text;
    if (name == "--to") {
        if (!args.text(o.to)) return false;
        if (o.to == "ship" || o.to == "rov") return true;
        why = "--to needs ship or rov, not '" + o.to + "'";
        return false;
    }
    // The host is kept as text here; it is resolved only when the loop starts.
    if (name == "--host") return args.text(o.host);
    if (name == "--ship-port") return args.port(o.shipPort);
    if (name == "--rov-port") return args.port(o.rovPort);
    if (name == "--checksum") {
        if (!args.text(text)) return false;
        if (text == "require" || text == "verify" || text == "ignore") {
            // The mode is kept by the sentenceCheck inside the options, not by bridgeOptions
            // itself.
            o.check.setChecksumMode(text == "require"  ? bridge::checksumMode::require
                                    : text == "verify" ? bridge::checksumMode::verify
                                                       : bridge::checksumMode::ignore);
            return true;
        }
        why = "--checksum needs require, verify or ignore, not '" + text + "'";
        return false;
    }
    // --talker and --only are checked and stored by sentenceCheck, which writes its own reason
    // into `why`; each --only adds its types to those of any earlier one.
    if (name == "--talker") return args.text(text) && o.check.addTalkerRule(text, why);
    if (name == "--only") return args.text(text) && o.check.onlyTypes(text, why);
    // --stats 0 is allowed: bridgeOptions reads it as status lines only at exit.
    if (name == "--stats") return args.number(o.statsSeconds, 0, true, 1e6);
    if (name == "--retry") return args.number(o.retrySeconds, 0.05, true, 3600);
    // The assignment yields true, so the result is flag()'s, and verbose is set only when flag()
    // succeeded, as && stops at a false.
    if (name == "--verbose") return args.flag() && (o.verbose = true);
    return args.unknown();
}

}  // namespace

// Pairs the program's name with its --help text, as main hands it to cli::answer.
const cli::program navbridgeProgram{"navbridge", usage};

cli::parseOutcome parseBridgeOptions(int argc, char **argv, bridgeOptions &o, std::string &why) {
    auto outcome = cli::readOptions(
        argc, argv, [&](cli::argReader &args, std::string &w) { return readOption(args, o, w); },
        why);
    // Help, version and errors found while reading come back unchanged; the checks below run only
    // after a full read.
    if (outcome != cli::parseOutcome::run) return outcome;
    // A source is asked for before --to, so "navbridge --to ship" is told that no source was
    // given.
    if (o.sources.empty()) {
        why = "no source: give --serial DEVICE, --tcp HOST:PORT, --udp [ADDR:]PORT or -";
    } else if (o.to.empty()) {
        why = "say where the sentences go: --to ship or --to rov";
    } else {
        return cli::parseOutcome::run;
    }
    // Both missing-option cases end here as a usage error with `why` set.
    return cli::parseOutcome::usageError;
}
