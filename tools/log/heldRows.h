// The rows and missed polls waiting to be committed, in the order they came. Usually a second's
// worth; while the disk refuses, hours of them. Each is packed into a few dozen bytes of one
// ring of memory (a row's 26 cells as their kind in two bits and their value in as many bytes as
// it needs), so that the cap costs tens of megabytes, not hundreds, and dropping the oldest at
// the cap moves nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/dayFiles.h"

namespace navlog {

class heldRows {
  public:
    explicit heldRows(std::size_t maxEntries) : maxEntries_(maxEntries) {}

    // Each returns how many of the oldest went to make room for it (0 or 1).
    std::size_t pushRow(const navRow &row);
    std::size_t pushMissed(std::int64_t polledUs, std::string_view reason);

    struct entry {
        bool missed = false;
        std::int64_t us = 0;    // received or polled, UTC microseconds
        std::string_view body;  // a packed row, or a missed poll's reason
    };
    // Walks the entries from the oldest: `at` is 0 for the oldest, then what next() gives.
    entry at(std::size_t offset) const;
    std::size_t next(std::size_t offset) const;
    std::size_t begin() const { return 0; }

    void popOldest(std::size_t count = 1);
    // Removes the entries timed in [fromUs, toUs), keeping the others in their order.
    void removeBetween(std::int64_t fromUs, std::int64_t toUs);
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Bytes of memory the ring holds now.
    std::size_t capacity() const { return ring_.size(); }

    // Back from a packed row; `out` keeps its strings' memory from one row to the next.
    static void unpackRow(const entry &e, navRow &out);

  private:
    std::size_t push(bool missed, std::int64_t us, std::string_view body);
    std::size_t physical(std::size_t offset) const;
    void grow(std::size_t need);

    std::size_t maxEntries_;
    std::vector<char> ring_;
    std::size_t head_ = 0;  // where the oldest entry starts
    std::size_t used_ = 0;  // bytes from head_, wrap padding included
    std::size_t count_ = 0;
    std::string packed_;  // scratch for packing a row
};

}  // namespace navlog
