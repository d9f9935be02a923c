// Shared by the loop and query tests: a console whose text can be read back.
#pragma once

#include <cstdio>
#include <string>

#include "server/console.h"

namespace fixtures {

// A console backed by a temporary file; text() returns everything written and flushed.
class capturedConsole {
  public:
    capturedConsole()
        : file_(std::tmpfile()), console_(fileno(file_), consoleOut::handover::onFlush) {}
    ~capturedConsole() { std::fclose(file_); }
    capturedConsole(const capturedConsole &) = delete;
    capturedConsole &operator=(const capturedConsole &) = delete;
    consoleOut *get() { return &console_; }
    // What has reached the file so far, without flushing the stream first.
    std::string flushedText() const {
        std::FILE *reader =
            std::fopen(("/proc/self/fd/" + std::to_string(fileno(file_))).c_str(), "rb");
        std::string text;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, reader)) > 0) text.append(buf, n);
        std::fclose(reader);
        return text;
    }
    std::string text() {
        console_.flush();
        return flushedText();
    }

  private:
    std::FILE *file_;
    consoleOut console_;
};

}  // namespace fixtures
