/*
 * Reads navcast's command line into castOptions. `readOption` hands each option, by its name, to
 * the shared argReader. `--listen`, `--udp` and `--serial` go through `readOutput`, which cuts off
 * "@STREAMS" and then reads a device or a host and port. `parseCastOptions` runs the reader and
 * then fills in what no option gave: a default listener, and a reply timeout taken from the rate.
 * A failure returns false; checks made here put their reason in `why`, and the rest leave it to
 * argReader.
 */
#include "cast/castOptions.h"

#include <algorithm>
#include <cctype>

#include "common/cliArgs.h"

namespace navcast {

namespace {

const char *const castUsage =
    "Usage: navcast [OPTION]...\n"
    "Polls a navigation data server and publishes the ship and the vehicle as NMEA 0183 for\n"
    "chart programs, video overlays and data hubs: the ship as its own sentences (RMC, GGA,\n"
    "VTG, HDT, ZDA), the vehicle as an AIS target (!AIVDM types 1 and 5) and as a tracked\n"
    "target (TLL, TTM), and an overlay text line.\n"
    "\n"
    "Server:\n"
    "  --host HOST          server address or name (default 127.0.0.1)\n"
    "  --port PORT          server query port (default 8080)\n"
    "  --rate N             polls a second, above 0 up to 10 (default 1)\n"
    "  --timeout SECONDS    wait for each reply (default half the interval, at most 1)\n"
    "  --max-age SECONDS    data older than this are stale and not published: the ship's\n"
    "                       by its last ZDA, the vehicle's by its last fix (default 5)\n"
    "  --clock-tolerance SECONDS  how far ahead of the server's clock data may be dated\n"
    "                       before they count as stale (default 2)\n"
    "\n"
    "What is published:\n"
    "  --talker XX          talker of the ship's and the target sentences (default GP)\n"
    "  --vehicle-name NAME  the vehicle's AIS name and target name, up to 20 characters of\n"
    "                       A-Z, 0-9, blank and punctuation (default ROV)\n"
    "  --vehicle-mmsi N     the vehicle's AIS identity (default 981000001, a craft of a\n"
    "                       parent ship); the 970, 972 and 974 ranges (distress beacons),\n"
    "                       aids to navigation (99) and aircraft (111) are refused\n"
    "  --route FILE         a GPX route or track, or a CSV of latitude,longitude lines:\n"
    "                       gives KP and DCC for the overlay\n"
    "  --overlay TEMPLATE   one text line a poll for a video overlay, {field} replaced\n"
    "                       (see navcast's documentation for the fields)\n"
    "\n"
    "Outputs (STREAMS: ship, ais, targets, overlay, nmea = ship,ais,targets; default nmea):\n"
    "  --listen [ADDR:]PORT[@STREAMS]  a TCP server for any number of clients (default\n"
    "                       127.0.0.1:10110 when no output is given)\n"
    "  --udp HOST:PORT[@STREAMS]  datagrams to HOST, one sentence each (repeatable)\n"
    "  --broadcast          allow --udp to a broadcast address\n"
    "  --serial DEVICE[@STREAMS]  a serial line\n"
    "  --baud N             its speed (default 4800)\n"
    "  --client-queue BYTES  a TCP client that falls this far behind is dropped\n"
    "                       (default 65536)\n"
    "  --max-clients N      TCP clients at once, the oldest dropped for a new one\n"
    "                       (default 256)\n"
    "  The overlay line goes to the outputs that name overlay, or else to standard output.\n"
    "\n"
    "  -h, --help           show this help and exit\n"
    "  --version            show the version and exit\n"
    "\n"
    "Exit status: 0 stopped by Ctrl-C or SIGTERM, 1 failure (an output that cannot be\n"
    "opened, a name service that does not answer yet), 2 usage error (including a route\n"
    "file that is empty, malformed or a single point).\n"
    "A server that does not answer is waited for; nothing is published meanwhile.\n";

// Cuts "@STREAMS" off an output's value.
bool splitStreams(std::string &value, unsigned &streams, std::string &why) {
    // The last '@' splits, so "host@x@ais" keeps "host@x" as the value and "ais" as the list.
    // Without an '@', the streams the caller set stay.
    std::size_t at = value.rfind('@');
    if (at == std::string::npos) return true;
    std::string list = value.substr(at + 1);
    value.resize(at);
    return parseStreams(list, streams, why);
}

// The split is at the last ':', so "example:10110" gives host "example" and port 10110. With
// `hostOptional`, a bare "10110" leaves `host` as the caller set it. ":10110" fails, because its
// host is empty.
bool splitHostPort(const std::string &value, bool hostOptional, std::string &host, int &port) {
    std::size_t colon = value.rfind(':');
    std::string portText = colon == std::string::npos ? value : value.substr(colon + 1);
    if (colon != std::string::npos) {
        host = value.substr(0, colon);
        if (host.empty()) return false;
    } else if (!hostOptional) {
        return false;
    }
    // At most five digits keeps `p` at or below 99999, so it cannot overflow before the range
    // check. Leading zeros pass: "00080" gives 80.
    if (portText.empty() || portText.size() > 5) return false;
    int p = 0;
    for (char c : portText) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) return false;
    port = p;
    return true;
}

bool readOutput(cli::argReader &args, outputChoice::kind kind, castOptions &o, std::string &why) {
    std::string value;
    if (!args.text(value)) return false;
    // The streams start as nmeaStreams; splitStreams replaces them only when the value has an '@'.
    outputChoice choice{kind, "", 0, nmeaStreams};
    if (!splitStreams(value, choice.streams, why)) return false;
    std::string name(args.name());
    if (kind == outputChoice::kind::serial) {
        if (value.empty()) {
            why = name + " needs a device";
            return false;
        }
        choice.host = value;
    } else {
        choice.host = kind == outputChoice::kind::listen ? "127.0.0.1" : "";
        if (!splitHostPort(value, kind == outputChoice::kind::listen, choice.host, choice.port)) {
            why = name +
                  (kind == outputChoice::kind::listen ? " needs [ADDR:]PORT" : " needs HOST:PORT") +
                  " with a port from 1 to 65535, not '" + value + "'";
            return false;
        }
    }
    o.outputs.push_back(choice);
    return true;
}

bool readMmsi(cli::argReader &args, castOptions &o, std::string &why) {
    long long n = 0;
    if (!args.count(n, 1, 999999999)) return false;
    // Padding to nine digits makes the prefixes compare against the whole identity: 2570001
    // becomes "002570001" and passes, while 970123456 is refused under "970". The "99" prefix
    // takes in every number from 990000000 up.
    std::string digits = std::to_string(n);
    digits.insert(0, 9 - digits.size(), '0');
    for (std::string_view refused : {"970", "972", "974", "99", "111"}) {
        if (digits.starts_with(refused)) {
            why = "--vehicle-mmsi " + digits + " is in the " + std::string(refused) +
                  " range, which chart programs show as " +
                  (refused == "99"    ? "an aid to navigation"
                   : refused == "111" ? "an aircraft"
                                      : "a distress beacon");
            return false;
        }
    }
    o.vehicleMmsi = static_cast<std::uint32_t>(n);
    return true;
}

// The characters AIS text can carry: upper-case letters, digits, blank and most punctuation.
bool aisText(std::string &text) {
    for (char &c : text) {
        // Letters are upper-cased in place, so a lower-case name is stored upper-cased and then
        // passes. 32 to 95 is the range that the packer's six-bit text takes.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (c < 32 || c > 95) return false;
    }
    return true;
}

bool readOption(cli::argReader &args, castOptions &o, std::string &why) {
    std::string_view name = args.name();
    if (name == "--host") return args.text(o.host);
    if (name == "--port") return args.port(o.port);
    if (name == "--rate") return args.number(o.rate, 0, false, 10);
    if (name == "--timeout") return args.number(o.timeoutSeconds, 0, false, 60);
    if (name == "--max-age") return args.number(o.maxAge, 0, true, 1e7);
    if (name == "--clock-tolerance") return args.number(o.clockTolerance, 0, true, 1e7);
    if (name == "--talker") {
        if (!args.text(o.talker)) return false;
        bool ok = o.talker.size() == 2;
        for (char c : o.talker) ok = ok && std::isupper(static_cast<unsigned char>(c));
        if (!ok) why = "--talker needs two upper-case letters, not '" + o.talker + "'";
        return ok;
    }
    if (name == "--vehicle-name") {
        if (!args.text(o.vehicleName)) return false;
        // A comma or an asterisk would break the target sentences' fields.
        bool ok = o.vehicleName.size() <= 20 && aisText(o.vehicleName) &&
                  o.vehicleName.find_first_of(",*@") == std::string::npos;
        if (!ok) {
            why =
                "--vehicle-name needs up to 20 characters of A-Z, 0-9, blank and punctuation "
                "other than , * @";
        }
        return ok;
    }
    if (name == "--vehicle-mmsi") return readMmsi(args, o, why);
    if (name == "--route") return args.text(o.route);
    if (name == "--overlay") return args.text(o.overlay);
    if (name == "--listen") return readOutput(args, outputChoice::kind::listen, o, why);
    if (name == "--udp") return readOutput(args, outputChoice::kind::udp, o, why);
    if (name == "--serial") return readOutput(args, outputChoice::kind::serial, o, why);
    // The assignment yields true, so the result is that of `flag()`, and broadcast is set only
    // when `flag()` succeeds.
    if (name == "--broadcast") return args.flag() && (o.broadcast = true);
    if (name == "--baud") {
        if (!args.count(o.baud, 50, 4000000)) return false;
        return true;
    }
    // 64 << 20 is 67108864 bytes.
    if (name == "--client-queue") return args.count(o.clientQueue, 1024, 64 << 20);
    if (name == "--max-clients") return args.count(o.maxClients, 1, 100000);
    // Any other name goes to `args.unknown()`, and its result is returned.
    return args.unknown();
}

}  // namespace

const cli::program navcastProgram{"navcast", castUsage};

// Each comma-separated name ORs its bits into `out`, which starts at zero, so a repeated name does
// no harm: "ship,ais,ship" gives shipStream | aisStream.
bool parseStreams(std::string_view list, unsigned &out, std::string &why) {
    out = 0;
    std::size_t start = 0;
    // Using <= makes an empty name after a trailing comma, or an empty list, reach the error
    // branch: both "ship," and "" fail with "unknown stream ''".
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view name = list.substr(start, comma - start);
        if (name == "ship") {
            out |= shipStream;
        } else if (name == "ais") {
            out |= aisStream;
        } else if (name == "targets") {
            out |= targetStream;
        } else if (name == "overlay") {
            out |= overlayStream;
        } else if (name == "nmea") {
            out |= nmeaStreams;
        } else {
            why = "unknown stream '" + std::string(name) +
                  "': the streams are ship, ais, targets, overlay and nmea";
            return false;
        }
        start = comma + 1;
    }
    return true;
}

cli::parseOutcome parseCastOptions(int argc, char **argv, castOptions &o, std::string &why) {
    auto outcome = cli::readOptions(
        argc, argv, [&](cli::argReader &args, std::string &w) { return readOption(args, o, w); },
        why);
    // Any outcome other than run is returned before the defaults below are filled in.
    if (outcome != cli::parseOutcome::run) return outcome;
    if (o.outputs.empty()) {
        o.outputs.push_back(
            {outputChoice::kind::listen, "127.0.0.1", defaultListenPort, nmeaStreams});
    }
    // A timeout still at zero becomes half the poll interval, at most one second: rate 1 gives 0.5
    // s, rate 4 gives 0.125 s, and rate 0.25 gives min(1, 2) = 1 s.
    if (o.timeoutSeconds == 0) o.timeoutSeconds = std::min(1.0, 0.5 / o.rate);
    return outcome;
}

}  // namespace navcast
