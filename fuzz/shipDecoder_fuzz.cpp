// The ship decoder, fed exactly as the server feeds it: any datagram, cut to the receive
// buffer. Besides memory and undefined behaviour, each run checks what must hold whatever
// arrives: a sentence changes only its own fields, no reading ever yields a NaN, a date-and-time
// sentence is stored with the time the calendar gives, and the decoder says it decoded one
// exactly when it did.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "fuzzSupport.h"
#include "sentences/navigation.h"
#include "testSupport.h"

namespace {

enum class sentenceKind { none, zda, gga, vtg, hdt };

// Which sentence the text is, found with the C library as a reader of the format would:
// the first strtok field, compared over six characters.
sentenceKind identify(const char *text) {
    std::string copy(text);
    const char *id = std::strtok(copy.data(), ",");
    if (id == nullptr) return sentenceKind::none;
    if (std::strncmp(id, "$GPZDA", 6) == 0) return sentenceKind::zda;
    if (std::strncmp(id, "$GPGGA", 6) == 0) return sentenceKind::gga;
    if (std::strncmp(id, "$GPVTG", 6) == 0) return sentenceKind::vtg;
    if (std::strncmp(id, "$GPHDT", 6) == 0) return sentenceKind::hdt;
    return sentenceKind::none;
}

// Distinct values everywhere, so that any field a sentence touches shows.
using testSupport::presetShip;

#define KEPT(field)                                                        \
    FUZZ_CHECK(kind == owner || fuzz::sameBits(after.field, before.field), \
               std::string(#field " changed by another sentence: ") + fuzz::escaped(text))

void checkOnlyOwnFieldsChanged(sentenceKind kind, const shipData &before, const shipData &after,
                               const std::string &text) {
    sentenceKind owner = sentenceKind::zda;
    KEPT(zdaSec);
    KEPT(zdaDay);
    KEPT(zdaMonth);
    KEPT(zdaYear);
    KEPT(zdaHour);
    KEPT(zdaMin);
    KEPT(zdaTime);
    owner = sentenceKind::gga;
    KEPT(ggaHour);
    KEPT(ggaMin);
    KEPT(ggaSec);
    KEPT(lat);
    KEPT(lon);
    KEPT(numSats);
    KEPT(qual);
    KEPT(alt);
    KEPT(aunits);
    KEPT(hdop);
    owner = sentenceKind::vtg;
    KEPT(cog);
    KEPT(sog);
    owner = sentenceKind::hdt;
    KEPT(heading);
}

// Decimal readings cannot spell a NaN, and no arithmetic on them makes one.
void checkNoNaN(const shipData &s, const std::string &text) {
    const double values[] = {s.zdaSec, s.ggaSec, s.lat, s.lon,    s.alt,
                             s.hdop,   s.cog,    s.sog, s.heading};
    for (double v : values)
        FUZZ_CHECK(!std::isnan(v), "a NaN was stored from " + fuzz::escaped(text));
}

// The date and time the C library's UTC calendar gives for the record's members, or nothing
// where it cannot say (members whose own arithmetic overflows, or its failure value).
bool calendarSeconds(const shipData &s, std::int64_t *seconds, bool *secondsFitInt) {
    double sec = s.zdaSec;
    *secondsFitInt = std::isfinite(sec) && sec > INT_MIN - 1.0 && sec < INT_MAX + 1.0;
    if (!*secondsFitInt) return false;
    if (s.zdaMonth == INT_MIN || s.zdaYear < INT_MIN + 1900) return false;
    std::tm t{};
    t.tm_sec = static_cast<int>(std::trunc(sec));
    t.tm_min = s.zdaMin;
    t.tm_hour = s.zdaHour;
    t.tm_mday = s.zdaDay;
    t.tm_mon = s.zdaMonth - 1;
    t.tm_year = s.zdaYear - 1900;
    errno = 0;
    time_t r = timegm(&t);
    if (r == -1) return false;
    *seconds = r;
    return true;
}

void checkZda(const shipData &after, const std::string &text) {
    std::int64_t expected = 0;
    bool secondsFit = false;
    if (calendarSeconds(after, &expected, &secondsFit)) {
        FUZZ_CHECK(after.zdaTime == expected, "zdaTime " + std::to_string(after.zdaTime) +
                                                  " but timegm gives " + std::to_string(expected) +
                                                  " for " + fuzz::escaped(text));
    } else if (!secondsFit) {
        FUZZ_CHECK(after.zdaTime == -1,
                   "seconds beyond an int must give -1: " + fuzz::escaped(text));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static fuzz::receiveBuffer buffer;

    buffer.receive(data, size);
    const std::string text(buffer.data());  // the text the decoder may see: up to a zero byte
    const sentenceKind kind = identify(buffer.data());

    const shipData before = presetShip();
    shipData after = before;
    const shipSentence decoded = parseShipNMEA(buffer.data(), &after);

    FUZZ_CHECK(buffer.spareByteIsZero(), "the spare byte after the buffer was written");
    checkOnlyOwnFieldsChanged(kind, before, after, text);
    checkNoNaN(after, text);
    FUZZ_CHECK((decoded == shipSentence::zda) == (kind == sentenceKind::zda),
               "said it decoded a date and time wrongly for " + fuzz::escaped(text));
    if (kind == sentenceKind::zda) checkZda(after, text);
    return 0;
}
