#include "log/exportTracks.h"

#include <cmath>
#include <cstring>
#include <ctime>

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

}  // namespace

std::string isoMillis(double seconds) {
    double whole = std::floor(seconds);
    int millis = static_cast<int>(std::lround((seconds - whole) * 1000));
    if (millis == 1000) {
        whole += 1;
        millis = 0;
    }
    std::time_t t = static_cast<std::time_t>(whole);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return text;
}

bool writeCsv(const std::string &dir, const timeRange &range, std::FILE *out, std::string &why) {
    std::string columns = columnList().substr(2);  // without the leading ", "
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
    constexpr int stored = static_cast<int>(navproto::channelCount) + 2;
    return readRows(
        dir, range, columns,
        [&](sqlite3_stmt *s) {
            put(out, isoMicros(sqlite3_column_int64(s, 0)));
            for (int i = 1; i <= stored; ++i) {
                std::fputc(',', out);
                putCsvCell(out, reinterpret_cast<const char *>(sqlite3_column_text(s, i)));
            }
            std::fputc('\n', out);
        },
        why);
}

void writeGpx(const trackSet &tracks, double gapSeconds, std::FILE *out) {
    put(out,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<gpx version=\"1.1\" creator=\"navlog\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n");
    for (bool ship : {true, false}) {
        const auto &points = ship ? tracks.ship : tracks.vehicle;
        std::fprintf(out, "<trk><name>%s</name>\n", sourceName(ship));
        for (auto [begin, end] : splitSegments(points, gapSeconds)) {
            put(out, "<trkseg>\n");
            for (std::size_t i = begin; i < end; ++i) {
                const trackPoint &p = points[i];
                std::fprintf(out, "<trkpt lat=\"%.6f\" lon=\"%.6f\"><time>%s</time></trkpt>\n",
                             p.lat, p.lon, isoMillis(p.fixTime).c_str());
            }
            put(out, "</trkseg>\n");
        }
        put(out, "</trk>\n");
    }
    put(out, "</gpx>\n");
}

// One Feature per source: a MultiLineString of its segments, with the fix times beside the
// coordinates in the same shape. A lone fix between two gaps is no line, so it goes out as a
// point in a second Feature, not dropped.
void writeGeoJson(const trackSet &tracks, double gapSeconds, std::FILE *out) {
    put(out, "{\"type\":\"FeatureCollection\",\"features\":[");
    bool firstFeature = true;
    for (bool ship : {true, false}) {
        const auto &points = ship ? tracks.ship : tracks.vehicle;
        auto segments = splitSegments(points, gapSeconds);
        std::string coordinates, times, lone, loneTimes;
        auto append = [](std::string &list, const std::string &item) {
            if (!list.empty()) list += ',';
            list += item;
        };
        auto position = [&](std::size_t i) {
            char pair[80];
            std::snprintf(pair, sizeof pair, "[%.6f,%.6f]", points[i].lon, points[i].lat);
            return std::string(pair);
        };
        auto stamp = [&](std::size_t i) {
            std::string text(1, '"');
            text += isoMillis(points[i].fixTime);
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
// bad is kept, commented out with a leading '#', as the archives do.
void writeNavTable(const trackSet &tracks, double maxAcceleration, const std::string &madeAt,
                   std::FILE *out) {
    put(out,
        "// iso_time\tceil_lon(deg)\tceil_lat(deg)\tgps_quality\tnsv\thdop\tantenna_alt(m)\t"
        "speed_made_good(m/s)\tcourse_made_good(deg)\n"
        "// tab-separated navigation table, described in /usr/share/doc/tavrin-log/record.md; "
        "nsv and antenna_alt are not in the record (NAN)\n");
    std::fprintf(out, "// made %s\n", madeAt.c_str());
    const auto &points = tracks.ship;
    double lastSpeed = NAN;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const trackPoint &p = points[i];
        double speed = NAN, course = NAN;
        bool bad = p.quality == 0 || p.quality == 6;
        if (i > 0) {
            const trackPoint &q = points[i - 1];
            double dt = p.fixTime - q.fixTime;
            if (dt <= 0) {
                bad = true;
            } else {
                speed = distanceMetres(q.lat, q.lon, p.lat, p.lon) / dt;
                course = courseDegrees(q.lat, q.lon, p.lat, p.lon);
                if (std::isfinite(lastSpeed) && std::fabs(speed - lastSpeed) / dt > maxAcceleration)
                    bad = true;
                lastSpeed = speed;
            }
        }
        double lon = std::fmod(p.lon + 540.0, 360.0) - 180.0;  // -180 <= lon < 180
        std::fprintf(out, "%s%s\t%.6f\t%.6f\t%d\tNAN\t%.1f\tNAN\t", bad ? "#" : "",
                     isoMillis(p.fixTime).c_str(), lon, p.lat, p.quality, p.hdop);
        if (std::isfinite(speed)) {
            std::fprintf(out, "%.3f\t%.1f\n", speed, course);
        } else {
            put(out, "NAN\tNAN\n");
        }
    }
}

bool exportRecord(const exportOptions &o, std::string &why) {
    std::FILE *out = stdout;
    if (!o.output.empty()) {
        out = std::fopen(o.output.c_str(), "w");
        if (out == nullptr) {
            why = o.output + ": cannot write";
            return false;
        }
    }
    bool ok = true;
    if (o.format == exportFormat::csv) {
        ok = writeCsv(o.dir, o.range, out, why);
    } else {
        trackSet tracks;
        ok = loadTracks(o.dir, o.range, freshness{o.maxAgeSeconds, o.clockTolerance}, tracks, why,
                        o.format == exportFormat::r2r);
        if (ok && o.format == exportFormat::gpx) writeGpx(tracks, o.gapSeconds, out);
        if (ok && o.format == exportFormat::geojson) writeGeoJson(tracks, o.gapSeconds, out);
        if (ok && o.format == exportFormat::r2r) {
            std::time_t now = std::time(nullptr);
            writeNavTable(tracks, o.maxAcceleration, isoMillis(static_cast<double>(now)), out);
        }
    }
    if (std::fflush(out) != 0 || std::ferror(out)) {
        if (ok) why = "cannot write the export";
        ok = false;
    }
    if (out != stdout) std::fclose(out);
    return ok;
}

}  // namespace navlog
