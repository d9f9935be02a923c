/*
 * Builds NMEA sentences (ZDA, GGA for the ship and for the vehicle, VTG and HDT) into a
 * sentenceBuffer, and splits seconds since the epoch into UTC fields. Each builder formats its
 * fields and passes a printf format to finishSentence, which writes '$', the body and the '*'
 * checksum and returns the total length. Time and position fields go through formatTime and
 * formatPosition, which round so that neither prints 60 seconds or 60 minutes.
 */
#include "replay/nmeaSentence.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace nmea {

namespace {

// Formats the body after '$' and appends the checksum; the body is always far shorter than the
// buffer.
__attribute__((format(printf, 2, 3))) std::size_t finishSentence(sentenceBuffer &out,
                                                                 const char *format, ...) {
    out[0] = '$';
    va_list args;
    va_start(args, format);
    // body is the count of characters written, excluding the terminator.
    int body = std::vsnprintf(out + 1, sentenceCapacity - 1, format, args);
    va_end(args);
    std::size_t len = 1 + static_cast<std::size_t>(body);
    // The checksum is taken over out from its start to the body's end, before the '*' is added.
    std::uint8_t sum = checksum(std::string_view(out, len));
    // %02X of a byte always gives two hex digits, so '*' and the digits add exactly 3 to the
    // length.
    std::snprintf(out + len, sentenceCapacity - len, "*%02X", sum);
    return len + 3;
}

// Degrees and minutes with six decimals of a minute (about 2 mm), rounded once as a whole so
// that 59.9999999 minutes carries into the next degree instead of printing as 60.
struct degreesMinutes {
    long degrees;
    long microMinutes;  // 0 to 59999999
    char hemisphere;
};

degreesMinutes splitCoordinate(double value, char positive, char negative) {
    // Example: 12.5 degrees is 750000000 micro-minutes, 12 degrees and 30.000000 minutes; a value
    // a hair under 1 degree rounds to 60000000 and carries to 1 degree, 0 minutes.
    long long total = std::llround(std::fabs(value) * 60e6);
    return {static_cast<long>(total / 60000000), static_cast<long>(total % 60000000),
            value < 0 ? negative : positive};
}

// "ddmm.mmmmmm,N,dddmm.mmmmmm,E"
void formatPosition(char *text, std::size_t size, double lat, double lon) {
    degreesMinutes a = splitCoordinate(lat, 'N', 'S');
    degreesMinutes o = splitCoordinate(lon, 'E', 'W');
    // Latitude degrees take two digits and longitude degrees three, each followed by two digits of
    // minutes and six decimals.
    std::snprintf(text, size, "%02ld%02ld.%06ld,%c,%03ld%02ld.%06ld,%c", a.degrees,
                  a.microMinutes / 1000000, a.microMinutes % 1000000, a.hemisphere, o.degrees,
                  o.microMinutes / 1000000, o.microMinutes % 1000000, o.hemisphere);
}

// hhmmss.ss, the hundredths truncated so a time never rounds up into the next second.
void formatTime(char *text, std::size_t size, const utcMoment &t) {
    // 59.999 s gives 5999 hundredths, printed as 59.99, not 60.00.
    int hundredths = static_cast<int>(std::floor(t.second * 100));
    std::snprintf(text, size, "%02d%02d%02d.%02d", t.hour, t.minute, hundredths / 100,
                  hundredths % 100);
}

}  // namespace

utcMoment breakDownUtc(double secondsSinceEpoch) {
    // floor, not truncation, keeps the fraction in [0, 1) for times before the epoch too.
    double whole = std::floor(secondsSinceEpoch);
    std::time_t t = static_cast<std::time_t>(whole);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
            tm.tm_hour,        tm.tm_min,     tm.tm_sec + (secondsSinceEpoch - whole)};
}

std::size_t buildZda(sentenceBuffer &out, const utcMoment &t) {
    char time[32];
    formatTime(time, sizeof time, t);
    // The local zone's hours and minutes are written as 00.
    return finishSentence(out, "GPZDA,%s,%02d,%02d,%04d,00,00", time, t.day, t.month, t.year);
}

std::size_t buildShipGga(sentenceBuffer &out, const utcMoment &t, double lat, double lon) {
    char time[32];
    char where[64];
    formatTime(time, sizeof time, t);
    formatPosition(where, sizeof where, lat, lon);
    return finishSentence(out, "GPGGA,%s,%s,1,10,0.9,15.0,M,0.0,M,,", time, where);
}

std::size_t buildVtg(sentenceBuffer &out, double courseTrue, double knots) {
    // Knots times 1.852 gives km/h; %06.2f pads the course to six characters, as 045.00.
    return finishSentence(out, "GPVTG,%06.2f,T,,M,%.2f,N,%.2f,K,A", courseTrue, knots,
                          knots * 1.852);
}

std::size_t buildHdt(sentenceBuffer &out, double heading) {
    return finishSentence(out, "GPHDT,%06.2f,T", heading);
}

std::size_t buildVehicleGga(sentenceBuffer &out, const utcMoment &t, double lat, double lon,
                            double depth) {
    char time[32];
    char where[64];
    formatTime(time, sizeof time, t);
    formatPosition(where, sizeof where, lat, lon);
    // Depth goes in the altitude field, and the geoid separation is left empty, unlike in the
    // ship's GGA.
    return finishSentence(out, "GPGGA,%s,%s,1,08,1.0,%.2f,M,,M,,", time, where, depth);
}

}  // namespace nmea
