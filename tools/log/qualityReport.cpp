#include "log/qualityReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "log/recordReader.h"

namespace navlog {

namespace {

struct fix {
    std::int64_t receivedUs;
    double time;
    double lat;
    double lon;
    int quality;
};

// What one pass over the rows gathers for a source.
struct sourceRows {
    std::vector<std::int64_t> freshSeconds;
    std::vector<fix> fixes;
};

double columnDouble(sqlite3_stmt *stmt, int i) {
    return sqlite3_column_type(stmt, i) == SQLITE_NULL ? NAN : sqlite3_column_double(stmt, i);
}

std::int64_t secondOf(std::int64_t us) {
    return us >= 0 ? us / microsPerSecond : (us - microsPerSecond + 1) / microsPerSecond;
}

void take(sourceRows &rows, const fix &f, double age, const freshness &fresh) {
    if (!fresh.accepts(age) || !std::isfinite(f.lat) || !std::isfinite(f.lon)) return;
    std::int64_t second = secondOf(f.receivedUs);
    if (rows.freshSeconds.empty() || rows.freshSeconds.back() != second)
        rows.freshSeconds.push_back(second);
    if (!rows.fixes.empty()) {
        const fix &last = rows.fixes.back();
        // The same fix polled again, not a new one.
        if (last.time == f.time && last.lat == f.lat && last.lon == f.lon) return;
    }
    rows.fixes.push_back(f);
}

// Greater is better for completeness; smaller for the rest.
grade gradeAbove(double value, double good, double bad) {
    return value > good ? grade::good : value <= bad ? grade::bad : grade::fair;
}
grade gradeBelow(double value, double good, double bad) {
    return value < good ? grade::good : value >= bad ? grade::bad : grade::fair;
}

double share(std::int64_t count, std::int64_t of) {
    return of == 0 ? 0 : 100.0 * static_cast<double>(count) / static_cast<double>(of);
}

void measure(sourceRows &rows, std::int64_t fromSecond, std::int64_t toSecond, double maxSpeed,
             const reportOptions &o, sourceQuality &q) {
    auto &seconds = rows.freshSeconds;
    std::sort(seconds.begin(), seconds.end());
    seconds.erase(std::unique(seconds.begin(), seconds.end()), seconds.end());
    q.expectedSeconds = std::max<std::int64_t>(0, toSecond - fromSecond);
    q.freshSeconds = static_cast<std::int64_t>(seconds.size());
    q.completeness = share(q.freshSeconds, q.expectedSeconds);
    // Breaks between fresh seconds, the range's ends included: a record that starts late or
    // stops early is missing that time as much as one with a hole.
    std::int64_t previous = fromSecond - 1;
    auto gapTo = [&](std::int64_t second) {
        double gap = static_cast<double>(second - previous - 1);
        if (gap > q.longestGap) {
            q.longestGap = gap;
            q.longestGapFromUs = (previous + 1) * microsPerSecond;
        }
        if (gap >= o.gapSeconds) ++q.gaps;
        previous = second;
    };
    for (std::int64_t s : seconds) gapTo(s);
    gapTo(toSecond);

    q.fixes = static_cast<std::int64_t>(rows.fixes.size());
    double lastSpeed = NAN;
    for (std::size_t i = 0; i < rows.fixes.size(); ++i) {
        const fix &f = rows.fixes[i];
        if (q.badQuality >= 0 && (f.quality == 0 || f.quality == 6)) ++q.badQuality;
        if (i == 0) continue;
        const fix &p = rows.fixes[i - 1];
        double dt = f.time - p.time;
        if (dt <= 0) {
            ++q.outOfSequence;
            lastSpeed = NAN;
            continue;
        }
        double speed = distanceMetres(p.lat, p.lon, f.lat, f.lon) / dt;
        if (speed > maxSpeed) ++q.tooFast;
        if (std::isfinite(lastSpeed) && std::fabs(speed - lastSpeed) / dt > o.maxAcceleration)
            ++q.tooSharp;
        lastSpeed = speed;
    }
    q.completenessGrade = gradeAbove(q.completeness, o.completeGood, o.completeBad);
    q.longestGapGrade = gradeBelow(q.longestGap, o.longestGapGood, o.longestGapBad);
    q.sequenceGrade = gradeBelow(share(q.outOfSequence, q.fixes), o.shareGood, o.shareBad);
    if (q.badQuality >= 0)
        q.qualityGrade = gradeBelow(share(q.badQuality, q.fixes), o.shareGood, o.shareBad);
    q.speedGrade = gradeBelow(share(q.tooFast, q.fixes), o.shareGood, o.shareBad);
    q.accelerationGrade = gradeBelow(share(q.tooSharp, q.fixes), o.shareGood, o.shareBad);
    q.overall = grade::good;
    for (grade g : {q.completenessGrade, q.longestGapGrade, q.sequenceGrade, q.qualityGrade,
                    q.speedGrade, q.accelerationGrade}) {
        if (g != grade::none && static_cast<int>(g) > static_cast<int>(q.overall)) q.overall = g;
    }
}

std::string format(const char *pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

std::string countLine(const char *what, std::int64_t count, std::int64_t of, grade g) {
    if (count < 0) return format("  %-22s not in the record\n", what);
    return format("  %-22s %lld of %lld fixes (%.1f %%)  %s\n", what, static_cast<long long>(count),
                  static_cast<long long>(of), share(count, of), gradeName(g));
}

void appendSourceText(const sourceQuality &q, const reportOptions &o, std::string &out) {
    out += format("%s: %s\n", q.source.c_str(), gradeName(q.overall));
    out += format("  %-22s %.1f %% (%lld of %lld s with a fresh fix)  %s\n", "completeness",
                  q.completeness, static_cast<long long>(q.freshSeconds),
                  static_cast<long long>(q.expectedSeconds), gradeName(q.completenessGrade));
    out += format("  %-22s %.0f s (%lld gaps of %g s or more)  %s\n", "longest gap", q.longestGap,
                  static_cast<long long>(q.gaps), o.gapSeconds, gradeName(q.longestGapGrade));
    if (q.longestGap > 0) out += "    from " + isoMicros(q.longestGapFromUs) + "\n";
    out += countLine("out-of-sequence times", q.outOfSequence, q.fixes, q.sequenceGrade);
    out += countLine("bad GPS quality", q.badQuality, q.fixes, q.qualityGrade);
    out += countLine("unreasonable speed", q.tooFast, q.fixes, q.speedGrade);
    out += countLine("unreasonable accel.", q.tooSharp, q.fixes, q.accelerationGrade);
}

void appendSourceJson(const sourceQuality &q, std::string &out) {
    auto g = [](grade value) {
        if (value == grade::none) return std::string("null");
        std::string text(1, '"');
        text += gradeName(value);
        text += '"';
        return text;
    };
    out += format("\"%s\":{\"grade\":%s,", q.source.c_str(), g(q.overall).c_str());
    out += format(
        "\"completeness\":{\"percent\":%.3f,\"fresh_seconds\":%lld,\"expected_seconds\":%lld,"
        "\"grade\":%s},",
        q.completeness, static_cast<long long>(q.freshSeconds),
        static_cast<long long>(q.expectedSeconds), g(q.completenessGrade).c_str());
    out += format("\"longest_gap\":{\"seconds\":%.0f,\"from\":\"%s\",\"gaps\":%lld,\"grade\":%s},",
                  q.longestGap, isoMicros(q.longestGapFromUs).c_str(),
                  static_cast<long long>(q.gaps), g(q.longestGapGrade).c_str());
    out += format("\"fixes\":%lld,", static_cast<long long>(q.fixes));
    auto counted = [&](const char *name, std::int64_t count, grade value, bool last) {
        if (count < 0) {
            out += format("\"%s\":null%s", name, last ? "" : ",");
        } else {
            out += format("\"%s\":{\"count\":%lld,\"percent\":%.3f,\"grade\":%s}%s", name,
                          static_cast<long long>(count), share(count, q.fixes), g(value).c_str(),
                          last ? "" : ",");
        }
    };
    counted("out_of_sequence", q.outOfSequence, q.sequenceGrade, false);
    counted("bad_quality", q.badQuality, q.qualityGrade, false);
    counted("unreasonable_speed", q.tooFast, q.speedGrade, false);
    counted("unreasonable_acceleration", q.tooSharp, q.accelerationGrade, true);
    out += "}";
}

}  // namespace

const char *gradeName(grade g) {
    switch (g) {
        case grade::good:
            return "good";
        case grade::fair:
            return "fair";
        case grade::bad:
            return "bad";
        case grade::none:
            return "n/a";
    }
    return "n/a";
}

bool buildReport(const reportOptions &o, qualityReport &out, std::string &why) {
    freshness fresh{o.maxAgeSeconds, o.clockTolerance};
    sourceRows ship, vehicle;
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    out = qualityReport{};
    const char *columns =
        "\"SHIP.GPS.TIME\", \"SHIP.GPS.LAT\", \"SHIP.GPS.LON\", \"SHIP.GPS.TIME.AGE\", "
        "\"SHIP.GPS.DIFFERENTIAL\", \"ROV.POSITION.LAT.UTC\", \"ROV.POSITION.LAT\", "
        "\"ROV.POSITION.LON\", \"ROV.POSITION.LAT.UTC.AGE\"";
    bool ok = readRows(
        o.dir, o.range, columns,
        [&](sqlite3_stmt *s) {
            std::int64_t received = sqlite3_column_int64(s, 0);
            first = std::min(first, received);
            last = std::max(last, received);
            ++out.rows;
            int quality = sqlite3_column_type(s, 5) == SQLITE_NULL ? -1 : sqlite3_column_int(s, 5);
            take(ship,
                 {received, columnDouble(s, 1), columnDouble(s, 2), columnDouble(s, 3), quality},
                 columnDouble(s, 4), fresh);
            take(vehicle,
                 {received, columnDouble(s, 6), columnDouble(s, 7), columnDouble(s, 8), -1},
                 columnDouble(s, 9), fresh);
        },
        why);
    ok = ok && readMissed(
                   o.dir, o.range,
                   [&](std::int64_t polled, const char *) {
                       first = std::min(first, polled);
                       last = std::max(last, polled);
                       ++out.missed;
                   },
                   why);
    if (!ok) return false;
    if (out.rows + out.missed == 0 && (!o.range.fromUs || !o.range.toUs)) {
        why = "no record in " + o.dir + " for that range";
        return false;
    }
    // An open end of the range is the first or last poll in the record.
    out.fromUs = o.range.fromUs.value_or(secondOf(first) * microsPerSecond);
    out.toUs = o.range.toUs.value_or((secondOf(last) + 1) * microsPerSecond);
    std::int64_t fromSecond = secondOf(out.fromUs);
    std::int64_t toSecond = secondOf(out.toUs + microsPerSecond - 1);
    out.ship.source = "ship";
    out.ship.badQuality = 0;
    out.vehicle.source = "vehicle";
    measure(ship, fromSecond, toSecond, o.maxShipSpeed, o, out.ship);
    measure(vehicle, fromSecond, toSecond, o.maxVehicleSpeed, o, out.vehicle);
    return true;
}

std::string reportText(const qualityReport &r, const reportOptions &o) {
    std::string out = format("record from %s to %s: %lld rows, %lld missed polls\n",
                             isoMicros(r.fromUs).c_str(), isoMicros(r.toUs).c_str(),
                             static_cast<long long>(r.rows), static_cast<long long>(r.missed));
    appendSourceText(r.ship, o, out);
    appendSourceText(r.vehicle, o, out);
    return out;
}

std::string reportJson(const qualityReport &r) {
    std::string out = format("{\"from\":\"%s\",\"to\":\"%s\",\"rows\":%lld,\"missed_polls\":%lld,",
                             isoMicros(r.fromUs).c_str(), isoMicros(r.toUs).c_str(),
                             static_cast<long long>(r.rows), static_cast<long long>(r.missed));
    appendSourceJson(r.ship, out);
    out += ",";
    appendSourceJson(r.vehicle, out);
    out += "}\n";
    return out;
}

bool reportRecord(const reportOptions &o, std::string &why) {
    qualityReport report;
    if (!buildReport(o, report, why)) return false;
    std::string text = o.format == reportFormat::json ? reportJson(report) : reportText(report, o);
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0;
}

}  // namespace navlog
