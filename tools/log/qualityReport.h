// navlog report: how good a range of the record is, per source, measured and graded the way
// archives grade a cruise's navigation.
#pragma once

#include <cstdint>
#include <string>

#include "log/logOptions.h"

namespace navlog {

enum class grade { good, fair, bad, none };  // none: the record cannot tell

struct sourceQuality {
    std::string source;
    std::int64_t expectedSeconds = 0;
    std::int64_t freshSeconds = 0;      // seconds of receive time with a fresh fix
    double completeness = 0;            // per cent
    double longestGap = 0;              // seconds without a fresh fix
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

struct qualityReport {
    std::int64_t fromUs = 0;
    std::int64_t toUs = 0;
    std::int64_t rows = 0;
    std::int64_t missed = 0;
    sourceQuality ship;
    sourceQuality vehicle;
};

bool buildReport(const reportOptions &options, qualityReport &out, std::string &why);
std::string reportText(const qualityReport &report, const reportOptions &options);
std::string reportJson(const qualityReport &report);
bool reportRecord(const reportOptions &options, std::string &why);

const char *gradeName(grade g);

}  // namespace navlog
