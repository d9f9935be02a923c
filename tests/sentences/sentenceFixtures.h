// Shared by the decoder tests: a scripted clock and a receive buffer as the server keeps it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace fixtures {

// The clock reads these in turn (the last one repeats); count tells how often it was read.
struct scriptedClock {
    static inline std::vector<std::int64_t> readings{0};
    static inline std::size_t count = 0;
    static void set(std::vector<std::int64_t> r) {
        readings = std::move(r);
        count = 0;
    }
    static std::int64_t read() {
        std::size_t i = count < readings.size() ? count : readings.size() - 1;
        ++count;
        return readings[i];
    }
};

// A receive buffer as the server keeps it: zeroed, with a spare zero byte after 1024.
struct receiveBuffer {
    char bytes[1025];
    explicit receiveBuffer(const std::string &text) {
        std::memset(bytes, 0, sizeof bytes);
        std::memcpy(bytes, text.data(), text.size() < 1024 ? text.size() : 1024);
    }
};

}  // namespace fixtures
