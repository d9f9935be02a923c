// navlog's command line: recording (the default), "export" and "report".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/defaultPorts.h"
#include "common/frontDoor.h"
#include "log/dayFiles.h"
#include "log/exportTracks.h"
#include "log/qualityReport.h"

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
    int port = cli::defaultQueryPort;
    double rate = 1;                       // polls a second
    std::optional<double> timeoutSeconds;  // unset: half the interval, at most 1 s
    std::string dir = ".";
    navlog::syncMode sync = navlog::syncMode::full;
    influxOptions influx;
};

struct logOptions {
    logCommand command = logCommand::record;
    recordOptions record;
    navlog::exportRequest exporting;
    navlog::reportRequest report;
};

extern const cli::program navlogProgram;

cli::parseOutcome parseLogOptions(int argc, char **argv, logOptions &options, std::string &why);

// "2026-12-12" (a whole day: its start, or with endOfDay the start of the next), or an
// ISO-8601 time "2026-12-12T10:00:00Z", with or without the Z, with or without a fraction.
std::optional<std::int64_t> parseTimeArg(const std::string &text, bool endOfDay);
