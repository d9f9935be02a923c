// A display restarted mid-dive shows the dive so far: its history is filled at start from the
// day files navlog keeps. They are read through `navlog export`, so that SQLite stays in the
// record's own package and the display reads the record exactly as every other consumer does.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "displayState.h"

namespace display {

// The samples of `navlog export --format csv` text, fed a line at a time in whatever order the
// rows come (the record's storage order is not always time order), thinned as they come to one
// per spacingSeconds of receive time (the display's own poll interval, so that the history holds
// as long a stretch as it would have held live), and at most `capacity` of them: the newest.
class exportReader {
  public:
    exportReader(double spacingSeconds, std::size_t capacity)
        : spacing_(spacingSeconds), capacity_(capacity) {}
    // One line, the header first; false with the reason when it is not that CSV.
    bool takeLine(std::string_view line, std::string &why);
    // The samples kept, oldest first.
    void emit(const std::function<void(const sampleValues &)> &add) const;
    bool sawHeader() const { return sawHeader_; }

  private:
    double spacing_;
    std::size_t capacity_;
    bool sawHeader_ = false;
    std::size_t width_ = 0;
    std::array<std::size_t, historyChannels.size()> columns_{};
    std::optional<double> origin_;
    // By slot of receive time: the row received first in it.
    std::map<long long, std::pair<double, sampleValues>> slots_;
};

// The samples of a whole export's text, as exportReader keeps them. False with the reason when
// the text is not that CSV.
bool samplesFromExport(std::string_view csv, double spacingSeconds,
                       const std::function<void(const sampleValues &)> &add, std::string &why,
                       std::size_t capacity = static_cast<std::size_t>(-1));

// `navlog export` running over the last `seconds` of the record, read as its output comes, from
// the program's loop: the page is served and the server polled while it runs, however long.
class recordedHistory {
  public:
    struct source {
        std::string navlog;  // the program to run
        std::string dir;     // its day files
        double seconds = 0;  // how far back from now
        double spacingSeconds = 1;
        std::size_t capacity = 0;
    };
    // Starts navlog; false with the reason when it cannot be started.
    bool start(const source &from, double nowSeconds, std::string &why);
    ~recordedHistory();
    recordedHistory() = default;
    recordedHistory(const recordedHistory &) = delete;
    recordedHistory &operator=(const recordedHistory &) = delete;

    // The output pipe while navlog runs, -1 once it is done.
    int fd() const { return fd_; }
    // After the wait, when fd() is readable: reads what came. True once navlog has finished
    // (or failed): then finish() says how.
    bool readSome();
    // navlog's outcome: the samples, oldest first, or false with the reason.
    bool finish(const std::function<void(const sampleValues &)> &add, std::size_t &added,
                std::string &why);
    // Ends navlog early, as at a stop.
    void abandon();

  private:
    std::string navlog_;
    int fd_ = -1;
    pid_t child_ = -1;
    std::string partial_;  // a line not yet ended
    std::optional<exportReader> reader_;
    std::string why_;
    bool bad_ = false;
};

// navlog beside this program when it is there (an install, a private folder), else where the
// build tree puts it beside this program's folder, else by PATH.
std::string navlogBeside(const std::string &self);

}  // namespace display
