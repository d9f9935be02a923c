#include "cast/aisEncoder.h"

#include <cmath>

#include "cast/sentenceText.h"

namespace navcast {

namespace {

// Bits are gathered most significant first, six to a character.
class bitPacker {
  public:
    void put(std::uint64_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            current_ = static_cast<std::uint8_t>((current_ << 1) | ((value >> i) & 1));
            if (++count_ == 6) flush();
        }
    }
    void putSigned(std::int64_t value, int bits) {
        put(static_cast<std::uint64_t>(value) & ((std::uint64_t{1} << bits) - 1), bits);
    }
    // Text in the six-bit set, padded with '@' to `chars` characters.
    void putText(std::string_view text, std::size_t chars) {
        for (std::size_t i = 0; i < chars; ++i) {
            char c = i < text.size() ? text[i] : '@';
            int code = c >= 64 ? c - 64 : c;
            put(static_cast<std::uint64_t>(code & 0x3f), 6);
        }
    }
    aisPayload finish() {
        int fill = count_ == 0 ? 0 : 6 - count_;
        if (fill != 0) put(0, fill);
        return {text_, fill};
    }

  private:
    void flush() {
        text_ += static_cast<char>(current_ < 40 ? current_ + 48 : current_ + 56);
        current_ = 0;
        count_ = 0;
    }
    std::string text_;
    std::uint8_t current_ = 0;
    int count_ = 0;
};

long long roundTo(double value, double scale) {
    return std::llround(value * scale);
}

}  // namespace

aisPayload encodePosition(const aisPosition &p) {
    bitPacker b;
    b.put(1, 6);  // message type
    b.put(0, 2);  // repeat indicator
    b.put(p.mmsi, 30);
    b.put(15, 4);          // navigational status: not defined
    b.putSigned(-128, 8);  // rate of turn: not available
    long long sog = p.sog ? std::min(roundTo(*p.sog, 10), 1022LL) : 1023;
    b.put(static_cast<std::uint64_t>(sog), 10);
    b.put(0, 1);  // position accuracy: above 10 m, as for an acoustic fix
    b.putSigned(roundTo(p.lon, 600000), 28);  // 1/10000 minute
    b.putSigned(roundTo(p.lat, 600000), 27);
    long long cog = p.cog ? roundTo(*p.cog, 10) % 3600 : 3600;
    b.put(static_cast<std::uint64_t>(cog), 12);
    long long heading = p.heading ? std::llround(*p.heading) % 360 : 511;
    b.put(static_cast<std::uint64_t>(heading), 9);
    b.put(static_cast<std::uint64_t>(p.second >= 0 && p.second < 60 ? p.second : 60), 6);
    b.put(0, 2);   // manoeuvre indicator
    b.put(0, 3);   // spare
    b.put(0, 1);   // RAIM
    b.put(0, 19);  // radio status
    return b.finish();
}

aisPayload encodeStatic(const aisStatic &s) {
    bitPacker b;
    b.put(5, 6);
    b.put(0, 2);
    b.put(s.mmsi, 30);
    b.put(0, 2);       // AIS version
    b.put(0, 30);      // IMO number: none
    b.putText("", 7);  // call sign: none
    b.putText(s.name, 20);
    b.put(static_cast<std::uint64_t>(s.shipType), 8);
    b.put(0, 9);  // dimensions: not known
    b.put(0, 9);
    b.put(0, 6);
    b.put(0, 6);
    b.put(0, 4);  // position fix type: not given (an acoustic fix is none of the listed)
    b.put(0, 4);  // ETA month, day, hour, minute: not available
    b.put(0, 5);
    b.put(24, 5);
    b.put(60, 6);
    b.put(0, 8);        // draught: not available
    b.putText("", 20);  // destination: none
    b.put(1, 1);        // data terminal not ready: no voyage data are kept
    b.put(0, 1);        // spare
    return b.finish();
}

void appendVdm(const aisPayload &payload, int sequence, std::string &out) {
    constexpr std::size_t partChars = 60;
    std::size_t parts = (payload.text.size() + partChars - 1) / partChars;
    if (parts == 0) parts = 1;
    for (std::size_t i = 0; i < parts; ++i) {
        std::size_t start = out.size();
        out += "!AIVDM,";
        out += static_cast<char>('0' + parts);
        out += ',';
        out += static_cast<char>('0' + i + 1);
        out += ',';
        if (parts > 1) out += static_cast<char>('0' + sequence % 10);
        out += ",A,";
        out.append(payload.text, i * partChars, partChars);
        out += ',';
        out += static_cast<char>('0' + (i + 1 == parts ? payload.fillBits : 0));
        finishSentence(out, start);
    }
}

}  // namespace navcast
