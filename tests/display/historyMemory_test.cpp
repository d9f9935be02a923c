// The display runs for weeks at a poll a second. Once its history is full, each new sample
// takes the place of the oldest, and the memory it all lives in must stop growing there, however
// the lengths of the numbers change as the hours go by.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <string>

#include "displayState.h"
#include "protocol/navProtocol.h"

namespace {

// Poll `i` of a day: clocks a second apart, the gyro swinging, the vehicle creeping east on the
// bottom, as the simulator drives it.
void answerPoll(display::displayState &state, int i) {
    long t = 1797124374 + i;
    char text[400];
    std::snprintf(text, sizeof text,
                  "%ld,%ld,NO_ITEM,NO_ITEM,36.750000,-122.050000,1,2.000000,0.900000,%ld,%.6f,"
                  "NO_ITEM,NO_ITEM,NO_ITEM,%ld.000000,36.750000,%.6f,800.000000,NO_ITEM,NO_ITEM,"
                  "NO_ITEM,NO_ITEM,2026,346,Sun Dec 13 01:12:54 2026,+0",
                  t, t, t, static_cast<double>(i * 4 % 360), t, -122.05 + i * 0.0000115);
    navproto::statusRecord record;  // views into text
    std::string why;
    ASSERT_TRUE(navproto::parseRecord(text, record, why)) << why;
    state.takeAnswer(record, static_cast<double>(t));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool glibcHeap = false;  // the sanitizer's allocator keeps books of its own
#else
constexpr bool glibcHeap = true;
#endif

}  // namespace

TEST(HistoryMemory, TheHeapStopsGrowingOnceTheHistoryIsFull) {
    if (!glibcHeap) GTEST_SKIP() << "glibc's heap is measured, and the sanitizers replace it";
    constexpr int capacity = 3600;  // the default: an hour at a poll a second
    display::displayState state(capacity);
    int poll = 0;
    // Full, and its joined blocks turned over once.
    for (; poll < 2 * capacity + 2 * static_cast<int>(display::samplesPerBlock); ++poll) {
        answerPoll(state, poll);
    }
    std::size_t full = mallinfo2().arena;
    for (; poll < 20000; ++poll) answerPoll(state, poll);
    // A few pages of slack; a heap that creeps grows by the better part of a megabyte.
    EXPECT_LE(mallinfo2().arena, full + 64 * 1024) << "heap " << full << " bytes when full";
}
