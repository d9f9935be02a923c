// Cuts a byte stream into lines at CR, LF or CRLF, however the bytes arrive: a sentence may be
// split across any number of reads, and a read may hold any number of sentences. A line longer
// than the server reads in one datagram is dropped whole, never cut and never passed on.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace bridge {

// The longest datagram the server reads.
inline constexpr std::size_t longestDatagram = 1024;
// The longest sentence that fits in one with its CR LF; a longer one would reach it cut short.
inline constexpr std::size_t longestSentence = longestDatagram - 2;

// How a line came to its end: at a CR or LF, or only because the input stopped there (the end
// of a datagram, of standard input). Only the first shows that nothing of the line is missing.
enum class lineEnding { marked, byInput };

// What the framer hands on. `line` is valid only during the call; empty lines (the LF of a
// CRLF, blank lines) are skipped.
template <class S>
concept lineSink = requires(S s, std::string_view line, lineEnding ending) {
    s.line(line, ending);
    s.tooLong();
};

class sentenceFramer {
  public:
    // Frames `bytes`; a line still open at the end waits for the next call. Each byte is looked
    // at a bounded number of times, whatever mix of line ends comes: the next CR and the next
    // LF are each searched for only once the line has passed the last one found.
    template <lineSink S>
    void feed(std::string_view bytes, S &sink) {
        if (bytes.empty()) return;  // an empty view may have no bytes at all
        const char *at = bytes.data();
        const char *end = at + bytes.size();
        const char *cr = find(at, end, '\r');
        const char *lf = find(at, end, '\n');
        while (at < end) {
            if (cr < at) cr = find(at, end, '\r');
            if (lf < at) lf = find(at, end, '\n');
            const char *stop = std::min(cr, lf);
            if (stop == end) {
                keep(std::string_view(at, static_cast<std::size_t>(end - at)));
                return;
            }
            endLine(std::string_view(at, static_cast<std::size_t>(stop - at)), lineEnding::marked,
                    sink);
            // The LF of a CRLF in the same read is passed over at once; one in the next read
            // makes an empty line, which is skipped.
            bool crlf = stop == cr && stop + 1 < end && stop[1] == '\n';
            at = stop + (crlf ? 2 : 1);
        }
    }

    // The end of the input ends a line too, but cannot show that the line is whole.
    template <lineSink S>
    void finish(S &sink) {
        if (held_ > 0 || overflowing_) endLine({}, lineEnding::byInput, sink);
    }

    // Forgets a line still open: what a vanished device or closed connection left cut short.
    // True when there was one.
    bool reset() {
        bool open = held_ > 0 || overflowing_;
        held_ = 0;
        overflowing_ = false;
        return open;
    }

  private:
    // The first `c` from `from`, or `end`: memchr looks at many bytes at a time.
    static const char *find(const char *from, const char *end, char c) {
        const void *found = std::memchr(from, c, static_cast<std::size_t>(end - from));
        return found == nullptr ? end : static_cast<const char *>(found);
    }

    void keep(std::string_view piece) {
        if (overflowing_ || piece.empty()) return;  // an empty view may have no bytes at all
        if (held_ + piece.size() > longestSentence) {
            overflowing_ = true;
            return;
        }
        std::memcpy(buffer_.data() + held_, piece.data(), piece.size());
        held_ += piece.size();
    }

    // A whole line is handed on straight from the caller's bytes; only one begun in an earlier
    // call is put together in the framer's own buffer.
    template <lineSink S>
    void endLine(std::string_view last, lineEnding ending, S &sink) {
        if (overflowing_ || held_ + last.size() > longestSentence) {
            reset();
            sink.tooLong();
            return;
        }
        std::string_view line = last;
        if (held_ > 0) {
            keep(last);
            line = std::string_view(buffer_.data(), held_);
            held_ = 0;
        }
        if (!line.empty()) sink.line(line, ending);
    }

    std::array<char, longestSentence> buffer_;
    std::size_t held_ = 0;
    bool overflowing_ = false;  // the open line is already too long: drop it at its end
};

}  // namespace bridge
