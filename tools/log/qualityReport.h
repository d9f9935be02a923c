// navlog report: how good a range of the record is, per source, measured and graded the way
// archives grade a cruise's navigation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "log/fixTracks.h"
#include "log/recordReader.h"

namespace navlog {

enum class grade { good, fair, bad, none };  // none: the record cannot tell

// Where each measure turns fair and bad.
struct gradeThresholds {
    double gapSeconds = 300;                             // a break this long or longer is a gap
    double completeGood = 95, completeBad = 75;          // per cent
    double longestGapGood = 900, longestGapBad = 86400;  // seconds
    double shareGood = 5, shareBad = 10;                 // per cent of fixes
};

struct sourceQuality {
    std::string source;
    std::int64_t expectedSeconds = 0;
    std::int64_t fixSeconds = 0;        // seconds of receive time in which a new fix came
    double completeness = 0;            // per cent
    double longestGap = 0;              // seconds without a new fix
    std::int64_t longestGapFromUs = 0;  // where it starts
    std::int64_t gaps = 0;              // breaks of at least the gap threshold
    std::int64_t fixes = 0;             // distinct fresh fixes
    std::int64_t outOfSequence = 0;
    std::int64_t badQuality = -1;  // -1: the source sends no quality
    std::int64_t tooFast = 0;
    std::int64_t tooSharp = 0;  // unreasonable acceleration
    grade completenessGrade = grade::none, longestGapGrade = grade::none,
          sequenceGrade = grade::none, qualityGrade = grade::none, speedGrade = grade::none,
          accelerationGrade = grade::none, overall = grade::none;
};

// Rows the engine ashore refused on their own, set aside by the sender and kept in the day
// files: one entry per destination and reason.
struct refusedAshore {
    std::string destination;
    std::string reason;
    std::int64_t rows = 0;
    std::int64_t firstUs = 0, lastUs = 0;  // receive times
};

struct qualityReport {
    std::int64_t fromUs = 0;
    std::int64_t toUs = 0;
    std::int64_t rows = 0;
    std::int64_t missed = 0;
    sourceQuality ship;
    sourceQuality vehicle;
    std::vector<refusedAshore> refused;
};

enum class reportFormat { text, json };

struct reportRequest {
    std::string dir = ".";
    timeRange range;
    reportFormat format = reportFormat::text;
    trackRules rules;
    gradeThresholds grades;
};

// empty when the range holds neither a row nor a missed poll.
rangeOutcome buildReport(const reportRequest &request, qualityReport &out, std::string &why);
std::string reportText(const qualityReport &report, const gradeThresholds &grades);
std::string reportJson(const qualityReport &report);
rangeOutcome reportRecord(const reportRequest &request, std::string &why);

const char *gradeName(grade g);

}  // namespace navlog
