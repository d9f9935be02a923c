// A display restarted mid-dive shows the dive so far: its history is filled at start from the
// day files navlog keeps. They are read through `navlog export`, so that SQLite stays in the
// record's own package and the display reads the record exactly as every other consumer does.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "displayState.h"

namespace display {

// The samples of the CSV that `navlog export --format csv` writes, oldest first, at most one
// every spacingSeconds of receive time (the display's own poll interval, so that the history
// holds as long a stretch as it would have held live). False with the reason when the text is
// not that CSV.
bool samplesFromExport(std::string_view csv, double spacingSeconds,
                       const std::function<void(const sampleValues &)> &add, std::string &why);

struct recordedHistory {
    std::string navlog;  // the program to run
    std::string dir;     // its day files
    double seconds = 0;  // how far back from nowSeconds
    double spacingSeconds = 1;
};

// Runs navlog over the last `seconds` of the record and adds what it finds to the state's
// history; the number of samples added, or nothing with the reason.
bool loadRecordedHistory(const recordedHistory &from, double nowSeconds, displayState &state,
                         std::size_t &added, std::string &why);

// navlog beside this program when it is there (a build tree, a private install), else by PATH.
std::string navlogBeside(const std::string &self);

}  // namespace display
