/*
 * Parses navlog's command line into logOptions. A leading "export" or "report" word picks the
 * command, and every later option goes through that command's own reader, so an option of another
 * command falls to args.unknown(). The readers write straight into recordOptions, exportRequest or
 * reportRequest, with ranges checked by cli::argReader; choices and times go through readChoice
 * and readTime, which set the reason themselves. Once all options are read, an export or report
 * range whose start is not before its end becomes a usage error.
 */
#include "log/logOptions.h"

#include <cstdio>

#include "common/cliArgs.h"
#include "common/utcText.h"
#include "log/influxSender.h"

namespace {

// The help given to navlogProgram below. Its defaults and ranges are written out by hand, so
// changing a default in logOptions.h or a bound in a reader below needs the same change here; for
// example, --rate's "above 0 up to 10" is args.number(o.rate, 0, false, 10).
const char *const logUsage =
    "Usage: navlog [OPTION]...               record the server's values into day files\n"
    "  or:  navlog export --format FORMAT [OPTION]...\n"
    "  or:  navlog report [OPTION]...\n"
    "Keeps a durable record of a navigation data server: one SQLite file per UTC day,\n"
    "exports time ranges as tracks and tables, grades the record's quality, and can\n"
    "deliver it ashore to InfluxDB.\n"
    "\n"
    "Recording:\n"
    "  --host HOST          server address or name (default 127.0.0.1)\n"
    "  --port PORT          server query port (default 8080)\n"
    "  --rate N             polls a second, above 0 up to 10 (default 1)\n"
    "  --timeout SECONDS    wait for each reply (default half the interval, at most 1)\n"
    "  --dir DIR            where the day files go, made when missing (default the\n"
    "                       current folder)\n"
    "  --sync MODE          full (every commit survives a power cut, the default) or\n"
    "                       normal (fewer writes for flash; the last commits may go)\n"
    "  --influx URL         also send the rows to InfluxDB at URL (http://host:8086)\n"
    "  --influx-db NAME     its database (default navigation)\n"
    "  --influx-measurement NAME  the measurement (default navigation)\n"
    "  --ship-name NAME     tag every point ship=NAME\n"
    "  --influx-every N     send only every Nth row, for a thin link (default 1)\n"
    "  --influx-batch-bytes N  at most N bytes a request (default 262144)\n"
    "  --influx-backoff-max SECONDS  longest wait between failed tries (default 300)\n"
    "  --influx-credentials FILE  a file with token=TOKEN, or user=NAME and password=WORD\n"
    "                       lines; without it INFLUX_TOKEN, or INFLUX_USERNAME and\n"
    "                       INFLUX_PASSWORD, are read from the environment\n"
    "\n"
    "Export (navlog export):\n"
    "  --dir DIR            the day files (default the current folder)\n"
    "  --from TIME          first receive time, a date (2026-12-12) or an ISO-8601 time\n"
    "                       (2026-12-12T10:00:00Z); default the start of the record\n"
    "  --to TIME            end of the range, not included; a date includes that whole day\n"
    "  --format FORMAT      csv (every channel, the names as header), gpx (a track for the\n"
    "                       ship and one for the vehicle, below the surface), geojson, or\n"
    "                       r2r (tab-separated navigation table of the ship's fixes)\n"
    "  --gap SECONDS        a longer break between fixes starts a new track segment; one\n"
    "                       of exactly SECONDS does not (default 300)\n"
    "  --max-age SECONDS    positions older than this are stale and not exported (default 10)\n"
    "  --clock-tolerance SECONDS  how far ahead of the host clock a fix may be dated\n"
    "                       (default 2)\n"
    "  --max-acceleration M/S2  r2r: a fix reached by a faster change of speed is marked\n"
    "                       bad (default 1)\n"
    "  --output FILE        write there instead of standard output\n"
    "  A missing folder is a failure (1), --from not before --to a usage error (2), and\n"
    "  a range with nothing recorded in it exit status 3, with no file written.\n"
    "\n"
    "Report (navlog report): per source, completeness, longest gap, out-of-sequence times,\n"
    "bad GPS quality, unreasonable speed and acceleration, each graded good, fair or bad.\n"
    "  --dir, --from, --to, --max-age, --clock-tolerance  as for export\n"
    "  --format FORMAT      text or json (default text)\n"
    "  --max-speed M/S      the ship's reasonable speed (default 8.7)\n"
    "  --max-vehicle-speed M/S  the vehicle's (default 3)\n"
    "  --max-acceleration M/S2  (default 1)\n"
    "  --gap SECONDS        a break at least this long is a gap (default 300)\n"
    "  --complete-good PERCENT, --complete-bad PERCENT  grades of completeness (95, 75)\n"
    "  --longest-gap-good SECONDS, --longest-gap-bad SECONDS  (900, 86400)\n"
    "  --share-good PERCENT, --share-bad PERCENT  grades of the other measures (5, 10)\n"
    "  Exit statuses as for export: 3 when the range holds no row and no missed poll.\n"
    "\n"
    "  -h, --help           show this help and exit\n"
    "  --version            show the version and exit\n"
    "\n"
    "Exit status: 0 success, 1 failure (a folder it cannot write or that another navlog\n"
    "records in, rows that could not be written, a name service that does not answer\n"
    "yet), 2 usage error.\n"
    "Recording goes on through a server that does not answer (each poll is then a\n"
    "missed poll in the record) and through a full disk (rows wait in memory). A day\n"
    "file it cannot use is set aside as NAME.unusable-REASON-N and the day goes on in a\n"
    "new file; rows it cannot write at all are saved under $NAVLOG_RESCUE_DIR\n"
    "(default /var/tmp/navlog-rescue).\n";

// A match must be exact and is case-sensitive. The list of choices is built during the same scan,
// so a mismatch names them all; for example, --sync fast gives "--sync needs one of full, normal,
// not 'fast'". When the value itself cannot be read, the result is false and `why` is left
// untouched.
bool readChoice(cli::argReader &args, std::string &why,
                std::initializer_list<std::string_view> choices, std::string &out) {
    if (!args.text(out)) return false;
    std::string list;
    for (auto c : choices) {
        if (out == c) return true;
        // The separator goes before every choice but the first.
        list += (list.empty() ? "" : ", ") + std::string(c);
    }
    why = std::string(args.name()) + " needs one of " + list + ", not '" + out + "'";
    return false;
}

// endOfDay is false for --from and true for --to, so a bare date as --to takes in that whole day.
// On a failure, `out` is left holding nullopt, not its earlier value.
bool readTime(cli::argReader &args, std::string &why, bool endOfDay,
              std::optional<std::int64_t> &out) {
    std::string text;
    if (!args.text(text)) return false;
    out = parseTimeArg(text, endOfDay);
    if (!out)
        why = std::string(args.name()) + " needs a date or an ISO-8601 time, not '" + text + "'";
    return out.has_value();
}

// Each option sets one field and returns the reader's result, so a bad value stops the parse; a
// name not listed here goes to args.unknown().
bool readRecordOption(cli::argReader &args, recordOptions &o, std::string &why) {
    std::string_view name = args.name();
    std::string choice;
    if (name == "--host") return args.text(o.host);
    if (name == "--port") return args.port(o.port);
    if (name == "--rate") return args.number(o.rate, 0, false, 10);
    // The value is read into a local because timeoutSeconds is optional. Left unset, record() uses
    // half the interval, at most 1 s; at --rate 4 that is 0.125 s.
    if (name == "--timeout") {
        double t = 0;
        if (!args.number(t, 0, false, 60)) return false;
        o.timeoutSeconds = t;
        return true;
    }
    if (name == "--dir") return args.text(o.dir);
    if (name == "--sync") {
        if (!readChoice(args, why, {"full", "normal"}, choice)) return false;
        // Only "full" or "normal" gets past readChoice, so anything other than "full" is "normal".
        o.sync = choice == "full" ? navlog::syncMode::full : navlog::syncMode::normal;
        return true;
    }
    // The address is checked as soon as it is read, so a bad one is a usage error before recording
    // starts; && skips the check when the text could not be read.
    if (name == "--influx")
        return args.text(o.influx.url) && navlog::checkInfluxUrl(o.influx.url, why);
    if (name == "--influx-db") return args.text(o.influx.database);
    if (name == "--influx-measurement") return args.text(o.influx.measurement);
    if (name == "--ship-name") return args.text(o.influx.shipName);
    // From 1, which sends every row, up to 1000000.
    if (name == "--influx-every") return args.count(o.influx.every, 1, 1000000);
    // From 4096 bytes up to 64 << 20, which is 67108864 bytes.
    if (name == "--influx-batch-bytes") return args.count(o.influx.batchBytes, 4096, 64 << 20);
    if (name == "--influx-backoff-max")
        return args.number(o.influx.backoffMaxSeconds, 1, true, 86400);
    if (name == "--influx-credentials") return args.text(o.influx.credentialsFile);
    return args.unknown();
}

// Fills an exportRequest. --gap here sets o.gapSeconds, the break that splits a track, unlike the
// report's --gap.
bool readExportOption(cli::argReader &args, navlog::exportRequest &o, std::string &why) {
    std::string_view name = args.name();
    std::string choice;
    if (name == "--dir") return args.text(o.dir);
    if (name == "--from") return readTime(args, why, false, o.range.fromUs);
    if (name == "--to") return readTime(args, why, true, o.range.toUs);
    if (name == "--gap") return args.number(o.gapSeconds, 0, false, 1e7);
    if (name == "--max-age") return args.number(o.rules.fresh.maxAge, 0, true, 1e7);
    if (name == "--clock-tolerance") return args.number(o.rules.fresh.clockTolerance, 0, true, 1e7);
    if (name == "--output") return args.text(o.output);
    if (name == "--max-acceleration") return args.number(o.rules.maxAcceleration, 0, false, 1e6);
    // readChoice has already ruled out anything but the four names, which is why geojson can be
    // the last branch with no test. A new format must be added both to the list and to the chain,
    // or it would be taken for geojson.
    if (name == "--format") {
        using navlog::exportFormat;
        if (!readChoice(args, why, {"csv", "gpx", "geojson", "r2r"}, choice)) return false;
        o.format = choice == "csv"   ? exportFormat::csv
                   : choice == "gpx" ? exportFormat::gpx
                   : choice == "r2r" ? exportFormat::r2r
                                     : exportFormat::geojson;
        return true;
    }
    return args.unknown();
}

// Fills a reportRequest. Here --gap sets grades.gapSeconds, the shortest break counted as a gap,
// not the export's track split.
bool readReportOption(cli::argReader &args, navlog::reportRequest &o, std::string &why) {
    std::string_view name = args.name();
    std::string choice;
    if (name == "--dir") return args.text(o.dir);
    if (name == "--from") return readTime(args, why, false, o.range.fromUs);
    if (name == "--to") return readTime(args, why, true, o.range.toUs);
    if (name == "--max-age") return args.number(o.rules.fresh.maxAge, 0, true, 1e7);
    if (name == "--clock-tolerance") return args.number(o.rules.fresh.clockTolerance, 0, true, 1e7);
    if (name == "--max-speed") return args.number(o.rules.maxShipSpeed, 0, false, 1e6);
    if (name == "--max-vehicle-speed") return args.number(o.rules.maxVehicleSpeed, 0, false, 1e6);
    if (name == "--max-acceleration") return args.number(o.rules.maxAcceleration, 0, false, 1e6);
    auto &g = o.grades;
    if (name == "--gap") return args.number(g.gapSeconds, 0, false, 1e7);
    // Percentages may run from 0 to 100, both ends included.
    if (name == "--complete-good") return args.number(g.completeGood, 0, true, 100);
    if (name == "--complete-bad") return args.number(g.completeBad, 0, true, 100);
    // Seconds, up to 1e8; the help gives defaults of 900 and 86400.
    if (name == "--longest-gap-good") return args.number(g.longestGapGood, 0, true, 1e8);
    if (name == "--longest-gap-bad") return args.number(g.longestGapBad, 0, true, 1e8);
    if (name == "--share-good") return args.number(g.shareGood, 0, true, 100);
    if (name == "--share-bad") return args.number(g.shareBad, 0, true, 100);
    if (name == "--format") {
        using navlog::reportFormat;
        if (!readChoice(args, why, {"text", "json"}, choice)) return false;
        o.format = choice == "text" ? reportFormat::text : reportFormat::json;
        return true;
    }
    return args.unknown();
}

}  // namespace

// Text of exactly 10 characters is taken as a date and is never tried as an ISO time; any other
// length goes to utc::parseIso. With endOfDay, "2026-12-12" gives dayStart plus microsPerDay,
// which is the start of the 13th.
std::optional<std::int64_t> parseTimeArg(const std::string &text, bool endOfDay) {
    if (text.size() == 10) {
        auto start = utc::dayStart(text);
        if (!start) return std::nullopt;
        return endOfDay ? *start + utc::microsPerDay : *start;
    }
    return utc::parseIso(text);
}

// The name and help that main passes to cli::answer and that record() passes to cli::unresolved.
const cli::program navlogProgram{"navlog", logUsage};

// Only argv[1] is checked for a command word, so "export" or "report" must come first; anywhere
// else it goes to the record reader like any other argument.
cli::parseOutcome parseLogOptions(int argc, char **argv, logOptions &o, std::string &why) {
    int skip = 0;
    if (argc > 1 && std::string_view(argv[1]) == "export") {
        o.command = logCommand::exportRange;
        skip = 1;
    } else if (argc > 1 && std::string_view(argv[1]) == "report") {
        o.command = logCommand::report;
        skip = 1;
    }
    auto outcome = cli::readOptions(
        argc - skip, argv + skip,
        [&](cli::argReader &args, std::string &w) {
            switch (o.command) {
                case logCommand::record:
                    return readRecordOption(args, o.record, w);
                case logCommand::exportRange:
                    return readExportOption(args, o.exporting, w);
                case logCommand::report:
                    return readReportOption(args, o.report, w);
            }
            // None of the three commands reaches this line; it gives the lambda a return on every
            // path.
            return args.unknown();
        },
        why);
    if (outcome != cli::parseOutcome::run) return outcome;
    // For record this picks the export range, which is unused because the test below skips record.
    const navlog::timeRange &range =
        o.command == logCommand::report ? o.report.range : o.exporting.range;
    // Both ends must be set, and equal ends are refused as well. For example, --from 2026-12-12
    // --to 2026-12-11 gives the start of the 12th for both, because --to moves a date to the next
    // day's start, so it is an error. --from 2026-12-12 --to 2026-12-12 spans the whole day.
    if (o.command != logCommand::record && range.fromUs && range.toUs &&
        *range.fromUs >= *range.toUs) {
        why = "--from must come before --to";
        return cli::parseOutcome::usageError;
    }
    return outcome;
}
