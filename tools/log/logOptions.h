// navlog's command line: recording (the default), "export" and "report".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/frontDoor.h"
#include "log/dayFiles.h"

enum class logCommand { record, exportRange, report };

struct influxOptions {
    std::string url;  // base address, "http://host:8086"; empty: nothing sent
    std::string database = "navigation";
    std::string measurement = "navigation";
    std::string shipName;  // the "ship" tag; empty: no tag
    long long every = 1;   // send every Nth row
    long long batchBytes = 256 * 1024;
    double backoffMaxSeconds = 300;
    std::string credentialsFile;  // "token=..." or "user=..." and "password=..." lines
};

struct recordOptions {
    std::string host = "127.0.0.1";
    int port = 8080;
    double rate = 1;                       // polls a second
    std::optional<double> timeoutSeconds;  // unset: half the interval, at most 1 s
    std::string dir = ".";
    navlog::syncMode sync = navlog::syncMode::full;
    influxOptions influx;
};

enum class exportFormat { csv, gpx, geojson, r2r };
enum class reportFormat { text, json };

struct exportOptions {
    std::string dir = ".";
    navlog::timeRange range;
    exportFormat format = exportFormat::csv;
    double gapSeconds = 300;     // a longer break between fixes starts a new track segment
    double maxAgeSeconds = 10;   // an older position is stale and left out of the tracks
    double clockTolerance = 2;   // seconds a fix may be dated ahead of the host clock
    double maxAcceleration = 1;  // m/s²: a faster change marks a navigation-table row bad
    std::string output;          // empty: standard output
};

struct reportOptions {
    std::string dir = ".";
    navlog::timeRange range;
    reportFormat format = reportFormat::text;
    double maxAgeSeconds = 10;
    double clockTolerance = 2;
    double maxShipSpeed = 8.7;                   // m/s
    double maxVehicleSpeed = 3;                  // m/s
    double maxAcceleration = 1;                  // m/s²
    double gapSeconds = 300;                     // a break this long or longer is counted as a gap
    double completeGood = 95, completeBad = 75;  // per cent
    double longestGapGood = 900, longestGapBad = 86400;  // seconds
    double shareGood = 5, shareBad = 10;                 // per cent of fixes
};

struct logOptions {
    logCommand command = logCommand::record;
    recordOptions record;
    exportOptions exporting;
    reportOptions report;
};

extern const cli::program navlogProgram;

cli::parseOutcome parseLogOptions(int argc, char **argv, logOptions &options, std::string &why);

// "2026-12-12" (a whole day: its start, or with endOfDay the start of the next), or an
// ISO-8601 time "2026-12-12T10:00:00Z", with or without the Z, with or without a fraction.
std::optional<std::int64_t> parseTimeArg(const std::string &text, bool endOfDay);
