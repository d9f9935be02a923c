// navlog export: a range of the record as CSV (every channel), GPX (a track per source),
// GeoJSON, or the tab-separated navigation table that research-vessel archives take.
#pragma once

#include <cstdio>
#include <string>

#include "log/fixTracks.h"
#include "log/recordReader.h"

namespace navlog {

enum class exportFormat { csv, gpx, geojson, r2r };

struct exportRequest {
    std::string dir = ".";
    timeRange range;
    exportFormat format = exportFormat::csv;
    double gapSeconds = 300;  // a longer break between fixes starts a new track segment
    trackRules rules;         // freshness, and the acceleration that marks a table row bad
    std::string output;       // empty: standard output
};

// Nothing is written, not even to --output, when the range holds no row.
rangeOutcome exportRecord(const exportRequest &request, std::string &why);

// The writers, each to an open stream; false with the reason when the record cannot be read.
bool writeCsv(const std::string &dir, const timeRange &range, std::FILE *out, std::string &why);
void writeGpx(const recordTracks &tracks, double gapSeconds, std::FILE *out);
void writeGeoJson(const recordTracks &tracks, double gapSeconds, std::FILE *out);
// The ship's fixes; madeAt stamps the third header line.
void writeNavTable(const std::vector<trackFix> &ship, const std::string &madeAt, std::FILE *out);

// GPX's <fix> for a GGA quality; nullptr where GGA says nothing GPX can name.
const char *gpxFixType(int quality);

}  // namespace navlog
