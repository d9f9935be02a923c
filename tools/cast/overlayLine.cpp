/*
 * Turns an overlay template into a list of pieces, each holding literal text and at most one
 * field, and renders those pieces from the current values. parse reads the template once and
 * resolves each marker to an index in the fields table and a format number. render therefore needs
 * no lookup by name and cannot meet an unknown field. Numbers are scaled and printed with a count
 * of decimals. Positions use one of three formats numbered above 99, so no format can be taken for
 * a decimal count. Time and date are worked out from the record's UTC seconds.
 */
#include "cast/overlayLine.h"

#include <cmath>
#include <cstdio>

#include "cast/sentenceText.h"

namespace navcast {

namespace {

enum class fieldKind { latitude, longitude, number, time, date };

// member points to the overlayValues optional that holds the field's value. It is null for time
// and date, which are read from utc instead.
struct fieldInfo {
    std::string_view name;
    fieldKind kind;
    int decimals;  // the default for numbers
    double scale;  // numbers are shown times this (metres as kilometres for KP)
    std::optional<double> overlayValues::*member;
};

// Position formats, kept apart from decimal counts.
constexpr int formatDm = 100, formatDeg = 101, formatDms = 102;

// The position of each entry is the index that a piece stores, and the order in which
// overlayFieldNames lists the names. The kp fields scale by 0.001, so 12345 m shows as 12.345 with
// their default of 3 decimals.
const fieldInfo fields[] = {
    {"utc", fieldKind::time, 0, 1, nullptr},
    {"date", fieldKind::date, 0, 1, nullptr},
    {"lat", fieldKind::latitude, 0, 1, &overlayValues::vehicleLat},
    {"lon", fieldKind::longitude, 0, 1, &overlayValues::vehicleLon},
    {"depth", fieldKind::number, 1, 1, &overlayValues::depth},
    {"heading", fieldKind::number, 1, 1, &overlayValues::vehicleHeading},
    {"cog", fieldKind::number, 1, 1, &overlayValues::vehicleCourse},
    {"sog", fieldKind::number, 1, 1, &overlayValues::vehicleSpeed},
    {"age", fieldKind::number, 0, 1, &overlayValues::vehicleAge},
    {"range", fieldKind::number, 1, 1, &overlayValues::range},
    {"bearing", fieldKind::number, 1, 1, &overlayValues::bearing},
    {"kp", fieldKind::number, 3, 0.001, &overlayValues::kp},
    {"dcc", fieldKind::number, 1, 1, &overlayValues::dcc},
    {"ship_lat", fieldKind::latitude, 0, 1, &overlayValues::shipLat},
    {"ship_lon", fieldKind::longitude, 0, 1, &overlayValues::shipLon},
    {"ship_heading", fieldKind::number, 1, 1, &overlayValues::shipHeading},
    {"ship_cog", fieldKind::number, 1, 1, &overlayValues::shipCourse},
    {"ship_sog", fieldKind::number, 1, 1, &overlayValues::shipSpeed},
    {"ship_age", fieldKind::number, 0, 1, &overlayValues::shipAge},
    {"ship_kp", fieldKind::number, 3, 0.001, &overlayValues::shipKp},
    {"ship_dcc", fieldKind::number, 1, 1, &overlayValues::shipDcc},
};
constexpr int fieldCount = sizeof fields / sizeof fields[0];

// An empty format takes the default: dm for positions and the field's own decimals for numbers.
// Any text after the colon of a time or date marker is refused. A number takes one digit, so
// {depth:2} gives 2 decimals and {depth:10} is refused.
bool parseFormat(const fieldInfo &f, std::string_view text, int &out) {
    if (text.empty()) {
        out =
            f.kind == fieldKind::latitude || f.kind == fieldKind::longitude ? formatDm : f.decimals;
        return true;
    }
    if (f.kind == fieldKind::latitude || f.kind == fieldKind::longitude) {
        if (text == "dm")
            out = formatDm;
        else if (text == "deg")
            out = formatDeg;
        else if (text == "dms")
            out = formatDms;
        else
            return false;
        return true;
    }
    if (f.kind == fieldKind::number && text.size() == 1 && text[0] >= '0' && text[0] <= '9') {
        out = text[0] - '0';
        return true;
    }
    return false;
}

// Rounds once to the smallest unit shown and then splits it, so a carry goes up into minutes and
// degrees and 60 minutes never shows. In dm, -33.5 gives 33.5 * 600000 = 20100000, which splits
// into 33, 2010 % 60 = 30 and 0, printed as "33 30.0000S". The deg format prints the signed value
// with no hemisphere letter.
void appendPosition(std::string &out, double degrees, bool latitude, int format) {
    char hemisphere = latitude ? (degrees < 0 ? 'S' : 'N') : (degrees < 0 ? 'W' : 'E');
    char text[48];
    if (format == formatDeg) {
        std::snprintf(text, sizeof text, "%.6f", degrees);
    } else if (format == formatDms) {
        // There are 360000 hundredths of a second in a degree and 6000 in a minute.
        long long hundredths = std::llround(std::fabs(degrees) * 360000);
        std::snprintf(text, sizeof text, "%lld %02lld %02lld.%02lld%c", hundredths / 360000,
                      hundredths / 6000 % 60, hundredths / 100 % 60, hundredths % 100, hemisphere);
    } else {
        long long tenThousandths = std::llround(std::fabs(degrees) * 600000);
        std::snprintf(text, sizeof text, "%lld %02lld.%04lld%c", tenThousandths / 600000,
                      tenThousandths / 10000 % 60, tenThousandths % 10000, hemisphere);
    }
    out += text;
}

}  // namespace

std::string overlayFieldNames() {
    std::string names;
    for (const auto &f : fields) names += (names.empty() ? "" : ", ") + std::string(f.name);
    return names;
}

// Text builds up in the current piece until a marker closes it. Text after the last marker becomes
// a final piece with no field.
bool overlayLine::parse(std::string_view text, std::string &why) {
    pieces_.clear();
    piece current;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both characters are checked, so "{{" and "}}" each add one brace. This check comes
        // before the lone '}' test, so "}}" is not taken for an error.
        if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
            current.literal += c;
            ++i;
            continue;
        }
        if (c == '}') {
            why = "--overlay has a '}' without its '{' (write }} for a brace)";
            return false;
        }
        if (c != '{') {
            if (c == '\r' || c == '\n') {
                why = "--overlay is one line: it cannot hold a line end";
                return false;
            }
            current.literal += c;
            continue;
        }
        // A marker ends at the first '}' after its '{'. A '{' inside a marker becomes part of the
        // name, which then fails as unknown.
        std::size_t close = text.find('}', i);
        if (close == std::string_view::npos) {
            why = "--overlay has a '{' without its '}'";
            return false;
        }
        std::string_view marker = text.substr(i + 1, close - i - 1);
        // The name runs up to the first ':' and the format is everything after it. A marker with
        // no colon gets an empty format, which means the default.
        std::string_view name = marker.substr(0, marker.find(':'));
        std::string_view format =
            marker.find(':') == std::string_view::npos ? "" : marker.substr(marker.find(':') + 1);
        int found = -1;
        for (int f = 0; f < fieldCount; ++f) {
            if (fields[f].name == name) found = f;
        }
        if (found < 0) {
            why = "--overlay has an unknown field {" + std::string(name) + "}; the fields are " +
                  overlayFieldNames();
            return false;
        }
        current.field = found;
        if (!parseFormat(fields[found], format, current.format)) {
            why = "--overlay: {" + std::string(marker) + "} has a format its field does not take" +
                  " (positions: dm, deg, dms; numbers: decimals 0 to 9)";
            return false;
        }
        pieces_.push_back(std::move(current));
        current = piece{};
        // The loop's ++i then moves past the closing brace.
        i = close;
    }
    // An empty template leaves pieces_ empty, so empty() is true.
    if (!current.literal.empty()) pieces_.push_back(std::move(current));
    return true;
}

void overlayLine::render(const overlayValues &v, std::string &out) const {
    for (const piece &p : pieces_) {
        out += p.literal;
        if (p.field < 0) continue;
        const fieldInfo &f = fields[p.field];
        if (f.kind == fieldKind::time || f.kind == fieldKind::date) {
            // Time and date are both worked out from v.utc, so they show even when every other
            // value is stale.
            utcDate d = dateOf(v.utc);
            char text[32];
            if (f.kind == fieldKind::time) {
                std::snprintf(text, sizeof text, "%02d:%02d:%02d", d.hour, d.minute, d.second);
            } else {
                std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year, d.month, d.day);
            }
            out += text;
            continue;
        }
        const std::optional<double> &value = v.*(f.member);
        // A missing or non-finite value prints "---", so a lost source shows as lost and not as
        // its last number.
        if (!value || !std::isfinite(*value)) {
            out += "---";
        } else if (f.kind == fieldKind::number) {
            // The scale is applied before printing, so KP in metres prints as kilometres.
            appendFixed(out, *value * f.scale, p.format);
        } else {
            appendPosition(out, *value, f.kind == fieldKind::latitude, p.format);
        }
    }
    out += "\r\n";
}

}  // namespace navcast
