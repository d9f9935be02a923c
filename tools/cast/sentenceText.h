// The pieces NMEA 0183 sentences are written with: numbers with a fixed count of decimals,
// latitude and longitude as degrees and minutes with their hemisphere, UTC times and dates,
// and the checksum and line end that close every sentence.
#pragma once

#include <cstdint>
#include <string>

namespace navcast {

// Appends "*hh\r\n" to the sentence that begins at out[start] with '$' or '!'.
void finishSentence(std::string &out, std::size_t start);

// value with `decimals` digits after the point ("12.30"); never exponent notation.
void appendFixed(std::string &out, double value, int decimals);

// "ddmm.mmmmmm,N" and "dddmm.mmmmmm,E", minutes to six decimals (a few millimetres).
void appendLatitude(std::string &out, double degrees);
void appendLongitude(std::string &out, double degrees);

// "hhmmss.00" of a time in seconds since the epoch, UTC.
void appendTimeOfDay(std::string &out, std::int64_t epochSeconds);

struct utcDate {
    int year, month, day, hour, minute, second;
};
utcDate dateOf(std::int64_t epochSeconds);

}  // namespace navcast
