// Cuts a byte stream into lines at CR, LF or CRLF, however the bytes arrive: a sentence may be
// split across any number of reads, and a read may hold any number of sentences. A line longer
// than the server reads in one datagram is dropped whole, never cut and never passed on.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace bridge {

// The longest datagram the server reads; a longer sentence would reach it cut short.
inline constexpr std::size_t longestSentence = 1024;

// What the framer hands on. `line` is valid only during the call; empty lines (the LF of a
// CRLF, blank lines) are skipped.
template <class S>
concept lineSink = requires(S s, std::string_view line) {
    s.line(line);
    s.tooLong();
};

class sentenceFramer {
  public:
    // Frames `bytes`; a line still open at the end waits for the next call.
    template <lineSink S>
    void feed(std::string_view bytes, S &sink) {
        while (!bytes.empty()) {
            std::size_t end = lineEnd(bytes);
            if (end == std::string_view::npos) {
                keep(bytes);
                return;
            }
            endLine(bytes.substr(0, end), sink);
            // The LF of a CRLF in the same read is passed over at once; one in the next read
            // makes an empty line, which is skipped.
            bool crlf = bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n';
            bytes.remove_prefix(end + (crlf ? 2 : 1));
        }
    }

    // The end of the input also ends a line: the last sentence of a datagram, or of standard
    // input, needs no line end.
    template <lineSink S>
    void finish(S &sink) {
        if (held_ > 0 || overflowing_) endLine({}, sink);
    }

    // Forgets a line still open: what a vanished device or closed connection left cut short.
    void reset() {
        held_ = 0;
        overflowing_ = false;
    }

  private:
    // The first CR or LF: memchr, which looks at many bytes at a time, finds each.
    static std::size_t lineEnd(std::string_view bytes) {
        const char *cr = static_cast<const char *>(std::memchr(bytes.data(), '\r', bytes.size()));
        std::size_t upTo =
            cr == nullptr ? bytes.size() : static_cast<std::size_t>(cr - bytes.data());
        const char *lf = static_cast<const char *>(std::memchr(bytes.data(), '\n', upTo));
        if (lf != nullptr) return static_cast<std::size_t>(lf - bytes.data());
        return cr == nullptr ? std::string_view::npos : upTo;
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
    void endLine(std::string_view last, S &sink) {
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
        if (!line.empty()) sink.line(line);
    }

    std::array<char, longestSentence> buffer_;
    std::size_t held_ = 0;
    bool overflowing_ = false;  // the open line is already too long: drop it at its end
};

}  // namespace bridge
