/*
 * Parses NMEA log lines and the sentences in them, and reads a file descriptor a line at a time.
 * readLogLine trims a line, drops comments and blank lines, and hands the rest to stripTimeStamp,
 * which turns a leading UTC stamp into seconds since the epoch through daysSinceEpoch.
 * sentenceTimeOfDay, sentenceDate and shiftSentenceTime all look up a sentence's type in the
 * timedSentences table, split fields with fieldAt and parse the time with readTimeField, so a type
 * added to the table is understood by all three. lineReader::next keeps its place in buffer_,
 * gathers lines that span reads into pieces_, and closes each through endOfLine.
 */
#include "replay/logLine.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "replay/nmeaSentence.h"

namespace nmea {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Reads `count` digits at `at`; false when any is not a digit.
bool readDigits(std::string_view text, std::size_t at, std::size_t count, int &out) {
    // Bounds are checked before any digit is read, so a text too short fails instead of reading
    // past its end.
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!isDigit(text[i])) return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// Reads ".digits" at `at`, if there is one, as a fraction; returns the position after it.
std::size_t readFraction(std::string_view text, std::size_t at, double &fraction) {
    fraction = 0;
    // Without a '.', fraction is 0 and `at` comes back unchanged, so a caller compares the
    // returned position with where it expects the text to end.
    if (at >= text.size() || text[at] != '.') return at;
    double scale = 0.1;
    std::size_t i = at + 1;
    // Each digit is worth a tenth of the one before: ".814" adds 0.8, 0.01 and 0.004. A lone '.'
    // is consumed and adds nothing.
    for (; i < text.size() && isDigit(text[i]); ++i, scale /= 10)
        fraction += (text[i] - '0') * scale;
    return i;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t daysSinceEpoch(int year, int month, int day) {
    // January and February count as the last months of the year before, so the leap day falls at
    // the end of the counted year.
    std::int64_t y = month <= 2 ? year - 1 : year;
    // Division is floored for negative years, so era is the 400-year cycle, of 146097 days, that
    // holds y.
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t yearOfEra = y - era * 400;
    // March maps to day 0 and February's days come last: January gives (153 * 10 + 2) / 5 = 306.
    std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // Trace for 1970-01-01: y = 1969, era 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080; 4 *
    // 146097 + 135080 = 719468, so the result is 0.
    return era * 146097 + dayOfEra - 719468;
}

// The field at `position` (0 for the identifier) when split strictly at every comma, as NMEA
// counts fields.
std::string_view fieldAt(std::string_view sentence, int position) {
    for (int i = 0; i < position; ++i) {
        std::size_t comma = sentence.find(',');
        // A sentence with fewer fields yields an empty field, which each caller here then rejects.
        if (comma == std::string_view::npos) return {};
        sentence.remove_prefix(comma + 1);
    }
    // '*' also ends a field, so the checksum never joins the last one; in "a,,b" position 1 is the
    // empty field.
    return sentence.substr(0, sentence.find_first_of(",*"));
}

// hhmmss or hhmmss.ss
std::optional<double> readTimeField(std::string_view field) {
    int h, m, s;
    // Fixed positions: "123519.50" reads hour 12, minute 35, second 19.
    if (!readDigits(field, 0, 2, h) || !readDigits(field, 2, 2, m) || !readDigits(field, 4, 2, s)) {
        return std::nullopt;
    }
    double fraction;
    // The fraction must run to the field's end, so trailing text fails; second 60 is let through
    // for a leap second. "123519.50" gives 45319.5.
    if (readFraction(field, 6, fraction) != field.size() || h > 23 || m > 59 || s > 60) {
        return std::nullopt;
    }
    return h * 3600.0 + m * 60.0 + s + fraction;
}

struct timedSentence {
    std::string_view type;  // after the two-letter talker
    // The position, as fieldAt counts, of the hhmmss field.
    int timeField;
};

// GLL carries latitude, hemisphere, longitude and hemisphere before its time, hence field 5; the
// other types here put it first.
constexpr timedSentence timedSentences[] = {
    {"ZDA", 1}, {"GGA", 1}, {"RMC", 1}, {"GNS", 1}, {"GST", 1}, {"GBS", 1}, {"GLL", 5},
};

}  // namespace

std::string_view stripTimeStamp(std::string_view line, std::optional<double> &stamp) {
    stamp.reset();
    // 2014-08-01T00:00:00.814000Z
    // 0    5  8  11 14 17 19
    int year, month, day, hour, minute, second;
    // The length check comes first so that the separators read by index, up to line[16], exist.
    bool shaped = line.size() >= 20 && readDigits(line, 0, 4, year) && line[4] == '-' &&
                  readDigits(line, 5, 2, month) && line[7] == '-' && readDigits(line, 8, 2, day) &&
                  line[10] == 'T' && readDigits(line, 11, 2, hour) && line[13] == ':' &&
                  readDigits(line, 14, 2, minute) && line[16] == ':' &&
                  readDigits(line, 17, 2, second);
    if (!shaped) return line;
    double fraction;
    std::size_t end = readFraction(line, 19, fraction);
    // The seconds, with any fraction, must be followed directly by 'Z'.
    if (end >= line.size() || line[end] != 'Z') return line;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return line;
    }
    std::string_view rest = line.substr(end + 1);
    // "2014-08-01T00:00:00Zfoo" is returned whole, with no stamp.
    if (!rest.empty() && !isBlank(rest.front())) return line;  // a longer word, not a stamp
    stamp = static_cast<double>(daysSinceEpoch(year, month, day)) * 86400 + hour * 3600.0 +
            minute * 60.0 + second + fraction;
    // A stamp with nothing after it leaves an empty view, which readLogLine then drops.
    return trimBlanks(rest);
}

std::optional<logLine> readLogLine(std::string_view line) {
    line = trimBlanks(line);
    if (line.empty() || line.front() == '#') return std::nullopt;
    logLine result;
    result.sentence = stripTimeStamp(line, result.stamp);
    if (result.sentence.empty()) return std::nullopt;
    return result;
}

std::optional<double> sentenceTimeOfDay(std::string_view sentence) {
    std::string_view id = fieldAt(sentence, 0);
    // Only '$' or '!' and five letters: the two-letter talker is skipped and the three-letter type
    // compared with the table.
    if (id.size() != 6 || (id[0] != '$' && id[0] != '!')) return std::nullopt;
    for (const auto &timed : timedSentences) {
        if (id.substr(3) == timed.type) return readTimeField(fieldAt(sentence, timed.timeField));
    }
    return std::nullopt;
}

bool lineReader::endOfLine(std::string_view &line) {
    // Gathering state is reset before either outcome, so the next line starts empty whether this
    // one is kept or skipped.
    bool skipped = tooLong_;
    tooLong_ = false;
    std::size_t size = gathered_;
    gathered_ = 0;
    if (skipped) {
        ++overlong_;
        return false;
    }
    // The view points into pieces_, which the next gathered line overwrites.
    line = std::string_view(pieces_.data(), size);
    return true;
}

namespace {

const timedSentence *timingOf(std::string_view sentence) {
    std::string_view id = fieldAt(sentence, 0);
    if (id.size() != 6 || (id[0] != '$' && id[0] != '!')) return nullptr;
    for (const auto &timed : timedSentences) {
        if (id.substr(3) == timed.type) return &timed;
    }
    return nullptr;
}

void appendTwoDigits(std::string &out, std::int64_t value) {
    // Expects 0 to 99; callers pass only hours, minutes, seconds, days and months.
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
}

}  // namespace

std::optional<std::int64_t> sentenceDate(std::string_view sentence) {
    const timedSentence *timed = timingOf(sentence);
    if (timed == nullptr || timed->type != "ZDA") return std::nullopt;
    int day, month, year;
    std::string_view d = fieldAt(sentence, 2), m = fieldAt(sentence, 3), y = fieldAt(sentence, 4);
    // Day, month and year must have exactly the widths 2, 2 and 4, so a two-digit year or an empty
    // field fails.
    if (d.size() != 2 || m.size() != 2 || y.size() != 4 || !readDigits(d, 0, 2, day) ||
        !readDigits(m, 0, 2, month) || !readDigits(y, 0, 4, year) || day < 1 || day > 31 ||
        month < 1 || month > 12) {
        return std::nullopt;
    }
    return daysSinceEpoch(year, month, day);
}

bool shiftSentenceTime(std::string_view sentence, std::int64_t seconds, std::string &out) {
    const timedSentence *timed = timingOf(sentence);
    if (timed == nullptr) return false;
    std::string_view timeText = fieldAt(sentence, timed->timeField);
    std::optional<double> timeOfDay = readTimeField(timeText);
    if (!timeOfDay) return false;
    std::optional<std::int64_t> date = sentenceDate(sentence);
    // A ZDA must carry a readable date as well as a time; other types go on with date 0, and their
    // day carry is never written.
    if (timed->type == "ZDA" && !date) return false;

    // The fraction is cut off here and copied back as written later. Floor division carries whole
    // days: 235959 shifted by 2 gives 86401, one day on and time 1; 000000 shifted by -1 gives -1,
    // days (-1 - 86399) / 86400 = -1, and time 86399.
    std::int64_t whole = static_cast<std::int64_t>(*timeOfDay) + seconds;
    std::int64_t days = date.value_or(0) + (whole >= 0 ? whole / 86400 : (whole - 86399) / 86400);
    whole -= (days - date.value_or(0)) * 86400;

    const checksumField given = readChecksum(sentence);
    std::string_view body = sentence.substr(0, given.star);
    std::string shifted;
    shifted.reserve(sentence.size());
    int field = 0;
    // The `<=` still visits an empty field after a final comma; the clamped comma then moves `at`
    // past the end and the loop stops.
    for (std::size_t at = 0; at <= body.size(); ++field) {
        std::size_t comma = std::min(body.find(',', at), body.size());
        if (field > 0) shifted += ',';
        if (field == timed->timeField) {
            // whole now lies in 0 to 86399, so hours are 0 to 23 and each part has two digits.
            appendTwoDigits(shifted, whole / 3600);
            appendTwoDigits(shifted, whole / 60 % 60);
            appendTwoDigits(shifted, whole % 60);
            // Whatever followed hhmmss, such as ".50", is copied unchanged.
            shifted += timeText.substr(6);  // the fraction as written
        } else if (date && field >= 2 && field <= 4) {
            // ZDA's day, month and year in fields 2 to 4 come from the shifted day count.
            utcMoment day = breakDownUtc(static_cast<double>(days) * 86400);
            if (field == 2) appendTwoDigits(shifted, day.day);
            if (field == 3) appendTwoDigits(shifted, day.month);
            if (field == 4) shifted += std::to_string(day.year);
        } else {
            shifted += body.substr(at, comma - at);
        }
        at = comma + 1;
    }
    // A checksum that held is made to hold again; one that did not is kept wrong by as much,
    // so that restamping never makes a damaged sentence look sound; a malformed one is kept.
    if (given.given >= 0) {
        char digits[2];
        writeChecksum(digits,
                      static_cast<std::uint8_t>(checksum(shifted) ^ given.sum ^ given.given));
        shifted += '*';
        shifted.append(digits, 2);
    } else if (given.state == checksumState::wrong) {
        shifted += sentence.substr(given.star);
    }
    out = std::move(shifted);
    return true;
}

lineReader::outcome lineReader::next(std::string_view &line) {
    for (;;) {
        if (begin_ == end_) {
            if (atEnd_) return outcome::end;
            ssize_t got = read(fd_, buffer_.data(), buffer_.size());
            // A read cut short by a signal is retried at once.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return outcome::more;
            if (got < 0) {
                error_ = errno;
                return outcome::error;
            }
            begin_ = 0;
            end_ = static_cast<std::size_t>(got);
            if (got == 0) {
                // A last line without a line end is still a line.
                atEnd_ = true;
                // A partial or overlong line still pending is closed first; an overlong one is
                // counted and skipped, so end follows.
                if ((gathered_ > 0 || tooLong_) && endOfLine(line)) return outcome::line;
                return outcome::end;
            }
        }
        // afterCr_ survives a refill, so a CR LF pair split across two reads still ends only one
        // line.
        if (afterCr_ && buffer_[begin_] == '\n') ++begin_;
        afterCr_ = false;
        const char *from = buffer_.data() + begin_;
        const char *to = buffer_.data() + end_;
        const char *stop = std::find_if(from, to, [](char c) { return c == '\n' || c == '\r'; });
        auto size = static_cast<std::size_t>(stop - from);
        // Counts the whole line across reads, past maxLineBytes, for the endless test below.
        lineBytes_ += size;
        if (stop != to) {
            lineBytes_ = 0;
            afterCr_ = *stop == '\r';
            begin_ += size + 1;
            // A whole line in the buffer is handed out where it lies.
            if (gathered_ == 0 && !tooLong_ && size <= maxLineBytes) {
                line = std::string_view(from, size);
                return outcome::line;
            }
        } else {
            begin_ = end_;
        }
        // Once a line overflows pieces_ its bytes are no longer kept, but they are still consumed
        // up to its end.
        if (!tooLong_ && gathered_ + size <= maxLineBytes) {
            std::copy(from, from + size, pieces_.data() + gathered_);
            gathered_ += size;
        } else {
            tooLong_ = true;
        }
        if (stop == to) {
            // A partial line waits for more input; past endlessLineBytes atEnd_ is set and the
            // buffer emptied, so later calls return end.
            if (lineBytes_ < endlessLineBytes) return outcome::more;
            atEnd_ = true;
            begin_ = end_ = 0;
            return outcome::endless;
        }
        // A skipped overlong line loops on to look for the next.
        if (endOfLine(line)) return outcome::line;
    }
}

bool lineReader::rewind() {
    // lseek returns the new offset, which must be 0.
    if (lseek(fd_, 0, SEEK_SET) != 0) {
        error_ = errno;
        return false;
    }
    // All position and gathering state is cleared; overlong_ keeps counting across rewinds.
    begin_ = end_ = gathered_ = lineBytes_ = 0;
    tooLong_ = afterCr_ = atEnd_ = false;
    return true;
}

}  // namespace nmea
