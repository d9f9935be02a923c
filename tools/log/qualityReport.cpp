/*
 * Builds the quality report for a range of the record and prints it. buildReport loads the ship
 * and vehicle tracks and the missed polls, and fills an open start or end of the range from the
 * first or last poll. It then measures each source with measure and groups the rows the engine
 * ashore refused by destination and reason. reportText and reportJson turn the finished
 * qualityReport into plain text or one line of JSON, and reportRecord runs the build and one of
 * them and writes the result to stdout. Each grade comes from gradeThresholds, and a source's
 * overall grade is its worst graded measure.
 */
#include "log/qualityReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "common/utcText.h"
#include "log/influxSender.h"

namespace navlog {

namespace {

// Greater is better for completeness; smaller for the rest.
grade gradeAbove(double value, double good, double bad) {
    // Good only strictly above the good threshold, bad at or below the bad one: with 95 and 75, a
    // completeness of 95 is fair and 75 is bad.
    return value > good ? grade::good : value <= bad ? grade::bad : grade::fair;
}
grade gradeBelow(double value, double good, double bad) {
    // Mirror of gradeAbove: with shareGood 5 and shareBad 10, a share of 5 % is fair and 10 % is
    // bad.
    return value < good ? grade::good : value >= bad ? grade::bad : grade::fair;
}

// A zero denominator gives 0 rather than a division by zero, so an empty range scores 0 %
// completeness and a source with no fixes scores 0 % on every share.
double share(std::int64_t count, std::int64_t of) {
    return of == 0 ? 0 : 100.0 * static_cast<double>(count) / static_cast<double>(of);
}

// Fills q for one source over the seconds fromSecond (included) to toSecond (excluded). Sorting
// and unique turn the receive times into distinct seconds, so several fixes in one second count
// once.
void measure(const std::vector<trackFix> &fixes, bool hasQuality, std::int64_t fromSecond,
             std::int64_t toSecond, const gradeThresholds &o, sourceQuality &q) {
    // Completeness and gaps count the seconds in which the instrument gave a new fix, not the
    // polls that still saw an old one young enough.
    // The fixes were all received within the range.
    std::vector<std::int64_t> seconds;
    seconds.reserve(fixes.size());
    for (const auto &f : fixes) seconds.push_back(utc::secondOf(f.receivedUs));
    std::sort(seconds.begin(), seconds.end());
    seconds.erase(std::unique(seconds.begin(), seconds.end()), seconds.end());
    // The max keeps the count at zero when toSecond is not after fromSecond.
    q.expectedSeconds = std::max<std::int64_t>(0, toSecond - fromSecond);
    q.fixSeconds = static_cast<std::int64_t>(seconds.size());
    q.completeness = share(q.fixSeconds, q.expectedSeconds);
    // Breaks between seconds with a fix, the range's ends included: a record that starts late
    // or stops early is missing that time as much as one with a hole.
    std::int64_t previous = fromSecond - 1;
    // Example: fromSecond 100, toSecond 110, fixes in seconds 100 and 103. gapTo(100) gives 0,
    // gapTo(103) gives 2 (seconds 101 and 102), and the closing gapTo(110) gives 6 (104 to 109),
    // so the longest gap is 6 s starting at second 104.
    auto gapTo = [&](std::int64_t second) {
        double gap = static_cast<double>(second - previous - 1);
        // Strictly greater, so of two equal gaps the earlier one is kept.
        if (gap > q.longestGap) {
            q.longestGap = gap;
            q.longestGapFromUs = (previous + 1) * utc::microsPerSecond;
        }
        if (gap >= o.gapSeconds) ++q.gaps;
        previous = second;
    };
    for (std::int64_t s : seconds) gapTo(s);
    // toSecond acts as a sentinel, so the time after the last fix counts as a gap. With no fixes
    // at all, the whole range is one gap.
    gapTo(toSecond);

    q.fixes = static_cast<std::int64_t>(fixes.size());
    // -1 marks a source without a quality flag. The vehicle is measured with hasQuality false, so
    // its qualityGrade stays none.
    q.badQuality = hasQuality ? 0 : -1;
    for (const auto &f : fixes) {
        if (hasQuality && f.badQuality) ++q.badQuality;
        if (f.outOfSequence) ++q.outOfSequence;
        if (f.tooFast) ++q.tooFast;
        if (f.tooSharp) ++q.tooSharp;
    }
    q.completenessGrade = gradeAbove(q.completeness, o.completeGood, o.completeBad);
    q.longestGapGrade = gradeBelow(q.longestGap, o.longestGapGood, o.longestGapBad);
    q.sequenceGrade = gradeBelow(share(q.outOfSequence, q.fixes), o.shareGood, o.shareBad);
    if (q.badQuality >= 0)
        q.qualityGrade = gradeBelow(share(q.badQuality, q.fixes), o.shareGood, o.shareBad);
    q.speedGrade = gradeBelow(share(q.tooFast, q.fixes), o.shareGood, o.shareBad);
    q.accelerationGrade = gradeBelow(share(q.tooSharp, q.fixes), o.shareGood, o.shareBad);
    // Starts at good and, by enum order good < fair < bad, takes the worst grade that is not none.
    q.overall = grade::good;
    for (grade g : {q.completenessGrade, q.longestGapGrade, q.sequenceGrade, q.qualityGrade,
                    q.speedGrade, q.accelerationGrade}) {
        if (g != grade::none && static_cast<int>(g) > static_cast<int>(q.overall)) q.overall = g;
    }
}

// Builds into a 256-byte buffer, so it is used for short, bounded lines. Free-length strings such
// as refused reasons are joined with + instead.
std::string format(const char *pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

std::string countLine(const char *what, std::int64_t count, std::int64_t of, grade g) {
    // A negative count (the -1 of a source without quality) prints "not in the record" instead of
    // a share.
    if (count < 0) return format("  %-22s not in the record\n", what);
    return format("  %-22s %lld of %lld fixes (%.1f %%)  %s\n", what, static_cast<long long>(count),
                  static_cast<long long>(of), share(count, of), gradeName(g));
}

// One block per source: a heading with the overall grade, then one indented line per measure.
void appendSourceText(const sourceQuality &q, const gradeThresholds &o, std::string &out) {
    out += format("%s: %s\n", q.source.c_str(), gradeName(q.overall));
    out += format("  %-22s %.1f %% (%lld of %lld s with a new fix)  %s\n", "completeness",
                  q.completeness, static_cast<long long>(q.fixSeconds),
                  static_cast<long long>(q.expectedSeconds), gradeName(q.completenessGrade));
    out += format("  %-22s %.0f s (%lld gaps of %g s or more)  %s\n", "longest gap", q.longestGap,
                  static_cast<long long>(q.gaps), o.gapSeconds, gradeName(q.longestGapGrade));
    // The start of the longest gap is shown only when there was a gap.
    if (q.longestGap > 0) out += "    from " + utc::isoMicros(q.longestGapFromUs) + "\n";
    out += countLine("out-of-sequence times", q.outOfSequence, q.fixes, q.sequenceGrade);
    out += countLine("bad GPS quality", q.badQuality, q.fixes, q.qualityGrade);
    out += countLine("unreasonable speed", q.tooFast, q.fixes, q.speedGrade);
    out += countLine("unreasonable accel.", q.tooSharp, q.fixes, q.accelerationGrade);
}

// Writes only the "source":{...} member; the caller places the commas between sources.
void appendSourceJson(const sourceQuality &q, std::string &out) {
    // grade::none becomes JSON null; the other grades become their quoted names.
    auto g = [](grade value) {
        if (value == grade::none) return std::string("null");
        std::string text(1, '"');
        text += gradeName(value);
        text += '"';
        return text;
    };
    out += format("\"%s\":{\"grade\":%s,", q.source.c_str(), g(q.overall).c_str());
    // "fresh_seconds" keeps its name for the readers that know it; it counts seconds with a
    // new fix.
    out += format(
        "\"completeness\":{\"percent\":%.3f,\"fresh_seconds\":%lld,\"expected_seconds\":%lld,"
        "\"grade\":%s},",
        q.completeness, static_cast<long long>(q.fixSeconds),
        static_cast<long long>(q.expectedSeconds), g(q.completenessGrade).c_str());
    out += format("\"longest_gap\":{\"seconds\":%.0f,\"from\":\"%s\",\"gaps\":%lld,\"grade\":%s},",
                  q.longestGap, utc::isoMicros(q.longestGapFromUs).c_str(),
                  static_cast<long long>(q.gaps), g(q.longestGapGrade).c_str());
    out += format("\"fixes\":%lld,", static_cast<long long>(q.fixes));
    // last decides the trailing comma, so the closing brace at the end of the object follows the
    // final member directly. A negative count is written as null.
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

// The return after the switch covers any value outside the four named grades.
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

rangeOutcome buildReport(const reportRequest &o, qualityReport &out, std::string &why) {
    // Reset first, so a failed or empty outcome leaves no figures from an earlier report.
    out = qualityReport{};
    if (!checkRecordFolder(o.dir, why)) return rangeOutcome::failed;
    recordTracks tracks;
    if (!loadTracks(o.dir, o.range, o.rules, tracks, why)) return rangeOutcome::failed;
    out.rows = tracks.rows;
    // The extremes let the min and max over missed polls work even when the range has no rows.
    std::int64_t first =
        tracks.rows > 0 ? tracks.firstUs : std::numeric_limits<std::int64_t>::max();
    std::int64_t last = tracks.rows > 0 ? tracks.lastUs : std::numeric_limits<std::int64_t>::min();
    bool ok = readMissed(
        o.dir, o.range,
        [&](std::int64_t polled, const char *) {
            first = std::min(first, polled);
            last = std::max(last, polled);
            ++out.missed;
        },
        why);
    if (!ok) return rangeOutcome::failed;
    // Empty only when the range holds neither a row nor a missed poll; missed polls alone still
    // make a report.
    if (out.rows + out.missed == 0) {
        why = emptyRangeText(o.dir, o.range);
        return rangeOutcome::empty;
    }
    // An open end of the range is the first or last poll in the record.
    out.fromUs = o.range.fromUs.value_or(utc::secondOf(first) * utc::microsPerSecond);
    // An open end becomes the second after the last poll: a last poll at 12.4 s gives 13 s.
    out.toUs = o.range.toUs.value_or((utc::secondOf(last) + 1) * utc::microsPerSecond);
    std::int64_t fromSecond = utc::secondOf(out.fromUs);
    // Rounds toUs up to a whole second for positive times. From 10.0 s to 12.4 s gives seconds 10,
    // 11 and 12, so three seconds are expected.
    std::int64_t toSecond = utc::secondOf(out.toUs + utc::microsPerSecond - 1);
    out.ship.source = "ship";
    out.vehicle.source = "vehicle";
    // Only the ship's fixes carry a quality flag.
    measure(tracks.ship, true, fromSecond, toSecond, o.grades, out.ship);
    measure(tracks.vehicle, false, fromSecond, toSecond, o.grades, out.vehicle);
    std::vector<refusedRow> refused;
    if (!readRefused(o.dir, o.range, refused, why)) return rangeOutcome::failed;
    // A linear search per row keeps one entry per destination and reason pair, in order of first
    // appearance. A new entry starts at 0 rows with both times set to the row's, and the increment
    // below then counts that row.
    for (const auto &row : refused) {
        auto same = std::find_if(out.refused.begin(), out.refused.end(), [&](const auto &r) {
            return r.destination == row.destination && r.reason == row.reason;
        });
        if (same == out.refused.end()) {
            out.refused.push_back({row.destination, row.reason, 0, row.receivedUs, row.receivedUs});
            same = std::prev(out.refused.end());
        }
        ++same->rows;
        same->firstUs = std::min(same->firstUs, row.receivedUs);
        same->lastUs = std::max(same->lastUs, row.receivedUs);
    }
    return rangeOutcome::done;
}

namespace {

// A JSON string: the engine's reasons quote field names and may hold any byte.
std::string jsonText(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += format("\\u%04x", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

// A header line with the range and counts, the ship and vehicle blocks, then one "ashore" line per
// refused group.
std::string reportText(const qualityReport &r, const gradeThresholds &o) {
    std::string out = format("record from %s to %s: %lld rows, %lld missed polls\n",
                             utc::isoMicros(r.fromUs).c_str(), utc::isoMicros(r.toUs).c_str(),
                             static_cast<long long>(r.rows), static_cast<long long>(r.missed));
    appendSourceText(r.ship, o, out);
    appendSourceText(r.vehicle, o, out);
    // The reasons are the engine's own words, of any length: joined, not formatted.
    for (const auto &f : r.refused) {
        out += "ashore: " + std::to_string(f.rows) + " rows refused by " + f.destination +
               " from " + utc::isoMicros(f.firstUs) + " to " + utc::isoMicros(f.lastUs) +
               " (set aside, kept in the day files): " + f.reason + "\n";
    }
    return out;
}

// One JSON object ending in a newline. refused_ashore is an empty array when nothing was refused.
std::string reportJson(const qualityReport &r) {
    std::string out = format("{\"from\":\"%s\",\"to\":\"%s\",\"rows\":%lld,\"missed_polls\":%lld,",
                             utc::isoMicros(r.fromUs).c_str(), utc::isoMicros(r.toUs).c_str(),
                             static_cast<long long>(r.rows), static_cast<long long>(r.missed));
    appendSourceJson(r.ship, out);
    out += ",";
    appendSourceJson(r.vehicle, out);
    out += ",\"refused_ashore\":[";
    for (std::size_t i = 0; i < r.refused.size(); ++i) {
        const auto &f = r.refused[i];
        out += i == 0 ? "{" : ",{";
        out += "\"destination\":" + jsonText(f.destination) + ",\"reason\":" + jsonText(f.reason) +
               ",\"rows\":" + std::to_string(f.rows) + ",\"first\":\"" + utc::isoMicros(f.firstUs) +
               "\",\"last\":\"" + utc::isoMicros(f.lastUs) + "\"}";
    }
    out += "]}\n";
    return out;
}

rangeOutcome reportRecord(const reportRequest &o, std::string &why) {
    qualityReport report;
    rangeOutcome outcome = buildReport(o, report, why);
    // Failed and empty outcomes pass through with buildReport's reason, and nothing is printed.
    if (outcome != rangeOutcome::done) return outcome;
    std::string text =
        o.format == reportFormat::json ? reportJson(report) : reportText(report, o.grades);
    std::fputs(text.c_str(), stdout);
    // A failed flush, such as a closed pipe, makes the run fail instead of reporting done.
    if (std::fflush(stdout) != 0) {
        why = "cannot write the report";
        return rangeOutcome::failed;
    }
    return rangeOutcome::done;
}

}  // namespace navlog
