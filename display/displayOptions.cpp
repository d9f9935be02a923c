/*
 * Turns navdisplay's command line into a displayOptions and builds the address it prints at start.
 * readOption dispatches each option by name, either to cli::argReader's readers or to three local
 * readers that add range or address checks and set why. parseDisplayOptions drives readOption
 * through cli::readOptions. Afterwards it checks the two badge thresholds against each other,
 * since that needs both read. pageUrl formats one address for a browser. pageAddress expands a
 * wildcard listen address into the host's interface addresses found by getifaddrs.
 */
#include "displayOptions.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <vector>

#include "common/cliArgs.h"

namespace {

// Built during static initialization, with the default query port spliced in as text.
const std::string usage =
    "Usage: navdisplay [OPTION]...\n"
    "Polls a navigation data server and serves a live display of the ship and the vehicle to a\n"
    "web browser: a plan view with both tracks, the vehicle's depth against time, every channel\n"
    "with its unit, and how old the data are. Open the address it prints.\n"
    "\n"
    "The server:\n"
    "  --host HOST            server address or name (default 127.0.0.1)\n"
    "  --port PORT            server query port (default " +
    std::to_string(cli::defaultQueryPort) +
    ")\n"
    "  --interval SECONDS     time between polls, from 0.1 (default 1)\n"
    "  --timeout SECONDS      how long to wait for each reply (default 0.5)\n"
    "  --retries N            how many times to ask again when no reply comes, up to 100\n"
    "                         (default 1)\n"
    "\n"
    "The page:\n"
    "  --listen ADDRESS       IPv4 or IPv6 address to serve the page on (default 127.0.0.1,\n"
    "                         this host only; 0.0.0.0 serves every network the host is on,\n"
    "                         ::1 this host over IPv6)\n"
    "  --http-port PORT       port to serve the page on (default 8088; 0 picks a free one)\n"
    "  --history SECONDS      how much history to keep for the tracks and the depth chart\n"
    "                         (default 3600, at most 86400)\n"
    "  --record DIR           fill that history at start from the day files navlog keeps\n"
    "                         in DIR, so that a restart keeps the dive in view (needs\n"
    "                         navlog, package tavrin-log)\n"
    "  --amber-after SECONDS  data age at which a badge turns amber (default 5)\n"
    "  --red-after SECONDS    data age at which a badge turns red (default 30)\n"
    "  -h, --help             show this help and exit\n"
    "  --version              show the version and exit\n"
    "\n"
    "The page takes the thresholds from the URL too: /?amber=10&red=60.\n"
    "\n"
    "Exit status:\n"
    "  0  stopped by Ctrl-C or SIGTERM\n"
    "  1  the page's port could not be bound (another program holds it), waiting on its\n"
    "     sockets failed, or the name service did not answer (not up yet)\n"
    "  2  usage error (unknown option, bad value, a host name that does not exist, an\n"
    "     address to listen on that is not an IP address of this host)\n";

// Read as long long so that a value such as 70000 is rejected here before it is narrowed to int;
// args.count is given the lower bound 0.
bool readHttpPort(cli::argReader &args, displayOptions &o, std::string &why) {
    long long port = 0;
    if (!args.count(port, 0)) return false;
    if (port > 65535) {
        why = "--http-port needs a port from 0 to 65535, not '" + std::to_string(port) + "'";
        return false;
    }
    o.httpPort = static_cast<int>(port);
    return true;
}

// Read straight into o.retries; a value over 100 is left there, but the false return fails the
// parse.
bool readRetries(cli::argReader &args, displayOptions &o, std::string &why) {
    if (!args.count(o.retries, 0)) return false;
    if (o.retries > 100) {
        why =
            "--retries needs a whole number from 0 to 100, not '" + std::to_string(o.retries) + "'";
        return false;
    }
    return true;
}

// Only numeric addresses pass, so a name such as localhost is rejected. An in6_addr is large
// enough for either family's binary form.
bool readListen(cli::argReader &args, displayOptions &o, std::string &why) {
    if (!args.text(o.listen)) return false;
    in6_addr scratch;
    if (inet_pton(AF_INET, o.listen.c_str(), &scratch) == 1 ||
        inet_pton(AF_INET6, o.listen.c_str(), &scratch) == 1) {
        return true;
    }
    why = "--listen needs an IPv4 or IPv6 address, not '" + o.listen + "'";
    return false;
}

// The bounds given to args.number match the usage text where it states them: --interval from 0.1,
// --history at most 86400. Any name not matched here goes to args.unknown.
bool readOption(cli::argReader &args, displayOptions &o, std::string &why) {
    std::string_view name = args.name();
    if (name == "--host") return args.text(o.host);
    if (name == "--port") return args.port(o.port);
    if (name == "--interval") return args.number(o.intervalSeconds, 0.1, true, 3600);
    if (name == "--timeout") return args.number(o.timeoutSeconds, 0, false, 3600);
    if (name == "--retries") return readRetries(args, o, why);
    if (name == "--listen") return readListen(args, o, why);
    if (name == "--http-port") return readHttpPort(args, o, why);
    if (name == "--history") return args.number(o.historySeconds, 1, true, 86400);
    if (name == "--record") return args.text(o.recordDir);
    if (name == "--amber-after") return args.number(o.amberAfter, 0, false, 1e6);
    if (name == "--red-after") return args.number(o.redAfter, 0, false, 1e6);
    return args.unknown();
}

}  // namespace

// Pairs the program name with the usage text that --help prints.
const cli::program navdisplayProgram{"navdisplay", usage};

cli::parseOutcome parseDisplayOptions(int argc, char **argv, displayOptions &o, std::string &why) {
    auto outcome = cli::readOptions(
        argc, argv, [&](cli::argReader &args, std::string &w) { return readOption(args, o, w); },
        why);
    // Checked only when parsing says to run, so --help, --version and failed parses pass through
    // as they are. Equal values are rejected too, for example --amber-after 30 with the default
    // red of 30.
    if (outcome == cli::parseOutcome::run && o.redAfter <= o.amberAfter) {
        why = "--red-after must be longer than --amber-after";
        return cli::parseOutcome::usageError;
    }
    return outcome;
}

std::string pageUrl(const std::string &listen, int port) {
    bool v6 = listen.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + listen + "]" : listen) + ":" + std::to_string(port) + "/";
}

std::string pageAddress(const std::string &listen, int port) {
    in6_addr any6{};
    in_addr any4{};
    bool every4 = inet_pton(AF_INET, listen.c_str(), &any4) == 1 && any4.s_addr == INADDR_ANY;
    bool every6 = inet_pton(AF_INET6, listen.c_str(), &any6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&any6);
    if (!every4 && !every6) return pageUrl(listen, port);
    std::vector<std::string> outside, loopback;
    ifaddrs *interfaces = nullptr;
    // If getifaddrs fails, both lists stay empty and only the heading is returned.
    if (getifaddrs(&interfaces) == 0) {
        for (ifaddrs *i = interfaces; i != nullptr; i = i->ifa_next) {
            // Interfaces with no address, or not up, offer nothing to open.
            if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
            char text[INET6_ADDRSTRLEN] = "";
            int family = i->ifa_addr->sa_family;
            if (family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, text,
                          sizeof text);
            } else if (family == AF_INET6 && every6) {
                const in6_addr &a = reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr;
                // A link-local address needs its interface named, which few browsers take.
                if (IN6_IS_ADDR_LINKLOCAL(&a)) continue;
                inet_ntop(AF_INET6, &a, text, sizeof text);
            } else {
                continue;
            }
            // Sorted into two lists so that addresses other hosts can reach are printed before
            // loopback ones.
            bool isLoopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
            (isLoopback ? loopback : outside).push_back(pageUrl(text, port));
        }
        freeifaddrs(interfaces);
    }
    std::string shown = "every address of this host, port " + std::to_string(port);
    const char *separator = ": ";
    for (const auto *list : {&outside, &loopback}) {
        for (const std::string &url : *list) {
            shown += separator + url;
            separator = " ";
        }
    }
    return shown;
}
