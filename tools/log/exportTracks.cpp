#include "log/exportTracks.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "common/utcText.h"

namespace navlog {

namespace {

// Buffered by stdio; a whole day of rows is written in one pass without holding it.
void put(std::FILE *out, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out);
}

void putCsvCell(std::FILE *out, const char *text) {
    if (text == nullptr) return;
    if (std::strpbrk(text, ",\"\r\n") == nullptr) {
        std::fputs(text, out);
        return;
    }
    std::fputc('"', out);
    for (const char *c = text; *c; ++c) {
        if (*c == '"') std::fputc('"', out);
        std::fputc(*c, out);
    }
    std::fputc('"', out);
}

const char *sourceName(bool ship) {
    return ship ? "ship" : "vehicle";
}

// Elevation of the vehicle: depth is metres below the surface, elevation above it (at the
// surface 0, not -0).
double elevation(const trackFix &f) {
    return 0.0 - f.depth;
}

}  // namespace

const char *gpxFixType(int quality) {
    switch (quality) {
        case 0:
        case 6:  // dead reckoning: no GPS fix
            return "none";
        case 2:  // differential
        case 4:  // RTK, fixed and float: corrected by a reference station too
        case 5:
            return "dgps";
        case 3:
            return "pps";
        default:  // a plain fix (1) says nothing of 2D or 3D; manual input and simulation
            return nullptr;
    }
}

bool writeCsv(const std::string &dir, const timeRange &range, std::FILE *out, std::string &why) {
    // Each column is named for what it holds: the receive time, every channel under the name
    // the server gives it, then the two ages.
    put(out, "RECEIVED.UTC");
    for (auto name : navproto::knownChannels()) {
        put(out, ",");
        put(out, name);
    }
    put(out, ",");
    put(out, navproto::shipAgeName);
    put(out, ",");
    put(out, navproto::vehicleAgeName);
    put(out, "\n");
    auto fields = allFields();
    return readRows(
        dir, range, fields,
        [&](const storedRow &row) {
            put(out, utc::isoMicros(row.receivedUs()));
            for (auto field : fields) {
                std::fputc(',', out);
                putCsvCell(out, row.text(field));
            }
            std::fputc(',', out);
            putCsvCell(out, row.shipAgeText());
            std::fputc(',', out);
            putCsvCell(out, row.vehicleAgeText());
            std::fputc('\n', out);
        },
        why);
}

void writeGpx(const recordTracks &tracks, double gapSeconds, std::FILE *out) {
    put(out,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<gpx version=\"1.1\" creator=\"navlog\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n");
    for (bool ship : {true, false}) {
        auto points = mapFixes(ship ? tracks.ship : tracks.vehicle);
        std::fprintf(out, "<trk><name>%s</name>\n", sourceName(ship));
        for (auto [begin, end] : splitSegments(points, gapSeconds)) {
            put(out, "<trkseg>\n");
            for (std::size_t i = begin; i < end; ++i) {
                const trackFix &p = points[i];
                // GPX's order: ele, time, then fix and hdop.
                std::fprintf(out, "<trkpt lat=\"%.6f\" lon=\"%.6f\">", p.lat, p.lon);
                if (!ship && std::isfinite(p.depth))
                    std::fprintf(out, "<ele>%.3f</ele>", elevation(p));
                std::fprintf(out, "<time>%s</time>", utc::isoMillis(p.fixTime).c_str());
                if (ship) {
                    if (const char *fix = gpxFixType(p.quality))
                        std::fprintf(out, "<fix>%s</fix>", fix);
                    if (std::isfinite(p.hdop) && p.hdop >= 0)
                        std::fprintf(out, "<hdop>%s</hdop>",
                                     navproto::formatShortest(p.hdop).c_str());
                }
                put(out, "</trkpt>\n");
            }
            put(out, "</trkseg>\n");
        }
        put(out, "</trk>\n");
    }
    put(out, "</gpx>\n");
}

// One Feature per source: a MultiLineString of its segments, with the fix times beside the
// coordinates in the same shape. A lone fix between two gaps is no line, so it goes out as a
// point in a second Feature, not dropped. The vehicle's positions carry its elevation (below
// the surface, negative) as the third coordinate.
void writeGeoJson(const recordTracks &tracks, double gapSeconds, std::FILE *out) {
    put(out, "{\"type\":\"FeatureCollection\",\"features\":[");
    bool firstFeature = true;
    for (bool ship : {true, false}) {
        auto points = mapFixes(ship ? tracks.ship : tracks.vehicle);
        auto segments = splitSegments(points, gapSeconds);
        std::string coordinates, times, lone, loneTimes;
        auto append = [](std::string &list, const std::string &item) {
            if (!list.empty()) list += ',';
            list += item;
        };
        auto position = [&](std::size_t i) {
            char text[120];
            const trackFix &p = points[i];
            if (!ship && std::isfinite(p.depth)) {
                std::snprintf(text, sizeof text, "[%.6f,%.6f,%.3f]", p.lon, p.lat, elevation(p));
            } else {
                std::snprintf(text, sizeof text, "[%.6f,%.6f]", p.lon, p.lat);
            }
            return std::string(text);
        };
        auto stamp = [&](std::size_t i) {
            std::string text(1, '"');
            text += utc::isoMillis(points[i].fixTime);
            text += '"';
            return text;
        };
        for (auto [begin, end] : segments) {
            if (end - begin == 1) {
                append(lone, position(begin));
                append(loneTimes, stamp(begin));
                continue;
            }
            std::string line, lineTimes;
            for (std::size_t i = begin; i < end; ++i) {
                append(line, position(i));
                append(lineTimes, stamp(i));
            }
            append(coordinates, "[" + line + "]");
            append(times, "[" + lineTimes + "]");
        }
        std::fprintf(out,
                     "%s\n{\"type\":\"Feature\",\"geometry\":{\"type\":\"MultiLineString\","
                     "\"coordinates\":[%s]},\"properties\":{\"source\":\"%s\",\"times\":[%s]}}",
                     firstFeature ? "" : ",", coordinates.c_str(), sourceName(ship), times.c_str());
        firstFeature = false;
        if (!lone.empty()) {
            std::fprintf(out,
                         ",\n{\"type\":\"Feature\",\"geometry\":{\"type\":\"MultiPoint\","
                         "\"coordinates\":[%s]},\"properties\":{\"source\":\"%s\",\"times\":[%s]}}",
                         lone.c_str(), sourceName(ship), loneTimes.c_str());
        }
    }
    put(out, "\n]}\n");
}

// Satellites and antenna altitude are not in the record: those columns read NAN. A fix judged
// bad (no GPS fix or dead reckoning, out of sequence, or reached by an unreasonable change of
// speed) is kept, commented out with a leading '#', as the archives do.
void writeNavTable(const std::vector<trackFix> &ship, const std::string &madeAt, std::FILE *out) {
    put(out,
        "// iso_time\tceil_lon(deg)\tceil_lat(deg)\tgps_quality\tnsv\thdop\tantenna_alt(m)\t"
        "speed_made_good(m/s)\tcourse_made_good(deg)\n"
        "// tab-separated navigation table, described in /usr/share/doc/tavrin-log/record.md; "
        "nsv and antenna_alt are not in the record (NAN)\n");
    std::fprintf(out, "// made %s\n", madeAt.c_str());
    for (const trackFix &p : ship) {
        bool bad = p.badQuality || p.outOfSequence || p.tooSharp;
        double lon = p.lon >= 180 ? p.lon - 360 : p.lon;  // -180 <= lon < 180
        std::fprintf(out, "%s%s\t%.6f\t%.6f\t%d\tNAN\t", bad ? "#" : "",
                     utc::isoMillis(p.fixTime).c_str(), lon, p.lat, p.quality);
        if (std::isfinite(p.hdop)) {
            std::fprintf(out, "%.1f\tNAN\t", p.hdop);
        } else {
            put(out, "NAN\tNAN\t");
        }
        if (std::isfinite(p.speed)) {
            std::fprintf(out, "%.3f\t%.1f\n", p.speed, p.course);
        } else {
            put(out, "NAN\tNAN\n");
        }
    }
}

rangeOutcome exportRecord(const exportRequest &r, std::string &why) {
    if (!checkRecordFolder(r.dir, why)) return rangeOutcome::failed;
    bool found = false;
    if (!rangeHasRecord(r.dir, r.range, false, found, why)) return rangeOutcome::failed;
    if (!found) {
        why = emptyRangeText(r.dir, r.range);
        return rangeOutcome::empty;
    }
    recordTracks tracks;
    if (r.format != exportFormat::csv && !loadTracks(r.dir, r.range, r.rules, tracks, why))
        return rangeOutcome::failed;
    std::FILE *out = stdout;
    if (!r.output.empty()) {
        out = std::fopen(r.output.c_str(), "w");
        if (out == nullptr) {
            why = r.output + ": cannot write: " + std::strerror(errno);
            return rangeOutcome::failed;
        }
    }
    bool ok = true;
    switch (r.format) {
        case exportFormat::csv:
            ok = writeCsv(r.dir, r.range, out, why);
            break;
        case exportFormat::gpx:
            writeGpx(tracks, r.gapSeconds, out);
            break;
        case exportFormat::geojson:
            writeGeoJson(tracks, r.gapSeconds, out);
            break;
        case exportFormat::r2r:
            writeNavTable(tracks.ship, utc::isoMillis(static_cast<double>(std::time(nullptr))),
                          out);
            break;
    }
    if (std::fflush(out) != 0 || std::ferror(out)) {
        if (ok) why = "cannot write the export";
        ok = false;
    }
    if (out != stdout && std::fclose(out) != 0 && ok) {
        why = r.output + ": cannot write";
        ok = false;
    }
    return ok ? rangeOutcome::done : rangeOutcome::failed;
}

}  // namespace navlog
