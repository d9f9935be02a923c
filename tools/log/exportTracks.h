// navlog export: a range of the record as CSV (every channel), GPX (a track per source),
// GeoJSON, or the tab-separated navigation table that research-vessel archives take.
#pragma once

#include <cstdio>
#include <string>

#include "log/logOptions.h"
#include "log/recordReader.h"

namespace navlog {

bool exportRecord(const exportOptions &options, std::string &why);

// The writers, each to an open stream; false with the reason when the record cannot be read.
bool writeCsv(const std::string &dir, const timeRange &range, std::FILE *out, std::string &why);
void writeGpx(const trackSet &tracks, double gapSeconds, std::FILE *out);
void writeGeoJson(const trackSet &tracks, double gapSeconds, std::FILE *out);
// The ship's fixes; makeTime stamps the third header line.
void writeNavTable(const trackSet &tracks, double maxAcceleration, const std::string &madeAt,
                   std::FILE *out);

// "2026-12-12T10:00:00.000Z" for a time in seconds, milliseconds shown.
std::string isoMillis(double seconds);

}  // namespace navlog
