// Lines of an NMEA log file as the replayer reads them: one sentence a line, '#' comments and
// blank lines skipped, and an optional leading time stamp such as
// "2014-08-01T00:00:00.814000Z " that loggers put before each sentence.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nmea {

struct logLine {
    std::string_view sentence;    // without the time stamp, surrounding blanks and line end
    std::optional<double> stamp;  // the time stamp, in seconds since the epoch
};

// The longest line read: a datagram holds at most this much, so anything longer is no sentence.
inline constexpr std::size_t maxLineBytes = 1024;
// A line that runs on this long says the input is no log of lines at all (/dev/zero, a disk
// image): reading it further would only spin.
inline constexpr std::size_t endlessLineBytes = 1 << 20;

// Reads a file descriptor a line at a time with a fixed amount of memory, whatever the input: a
// line longer than maxLineBytes is skipped, not gathered, so a file with no line end (/dev/zero,
// a sparse file) cannot make the reader grow. LF, CR LF and a lone CR each end a line.
class lineReader {
  public:
    // more: a whole buffer was read with no line end in it, or nothing could be read without
    // waiting (a descriptor that does not block); call again, when wantsRead() after waiting
    // for the descriptor. endless: a line ran past endlessLineBytes; the reader stops there.
    enum class outcome { line, more, end, error, endless };

    explicit lineReader(int fd) : fd_(fd) {}

    // The next line, without its line end, valid until the next call. Empty lines are lines too.
    // error: the read failed, with errno in readError().
    outcome next(std::string_view &line);
    // Goes back to the start of the file; false (errno in readError()) when it cannot.
    bool rewind();

    // Whether the next call reads the descriptor: a caller that must not block waits for it
    // to be readable first.
    bool wantsRead() const { return begin_ == end_ && !atEnd_; }

    long long overlongLines() const { return overlong_; }
    int readError() const { return error_; }

  private:
    // Ends the line being gathered; false when it was too long and is skipped.
    bool endOfLine(std::string_view &line);

    int fd_;
    std::array<char, 65536> buffer_{};
    std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
    std::size_t end_ = 0;
    std::array<char, maxLineBytes> pieces_{};  // a line that spans two reads, gathered
    std::size_t gathered_ = 0;
    std::size_t lineBytes_ = 0;  // of the line being read, counted up to endlessLineBytes
    bool tooLong_ = false;       // the line being read has passed maxLineBytes
    bool afterCr_ = false;       // the last line ended with CR: an LF next ends nothing more
    bool atEnd_ = false;
    long long overlong_ = 0;
    int error_ = 0;
};

// The sentence on a line, or nothing for a comment, a blank line or a time stamp alone.
std::optional<logLine> readLogLine(std::string_view line);

// Removes a leading "YYYY-MM-DDThh:mm:ss[.fff]Z" and the blanks after it; leaves any other text
// as it is (stamp then stays empty).
std::string_view stripTimeStamp(std::string_view line, std::optional<double> &stamp);

// The UTC time of day a sentence carries, in seconds after midnight, for the sentence types that
// carry one (ZDA, GGA, RMC, GNS, GST, GBS and GLL, from any talker).
std::optional<double> sentenceTimeOfDay(std::string_view sentence);

// The date a ZDA sentence carries, as days since 1970-01-01; nothing for other sentences.
std::optional<std::int64_t> sentenceDate(std::string_view sentence);

// Writes into `out` the sentence with its time of day moved by `seconds` and, in a ZDA, its date
// with it, the checksum recomputed when it has one. The fraction of a second is kept as written.
// False, leaving `out` alone, for a sentence that carries no time it can read.
bool shiftSentenceTime(std::string_view sentence, std::int64_t seconds, std::string &out);

}  // namespace nmea
