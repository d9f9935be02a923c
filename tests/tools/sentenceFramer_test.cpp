// The framer against the ways bytes really arrive: a sentence in pieces, several in one read,
// every kind of line end, and lines too long for the server.
#include "bridge/sentenceFramer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bridge::lineEnding;
using bridge::longestSentence;
using bridge::sentenceFramer;

struct collected {
    std::vector<std::string> lines;
    std::vector<std::string> endedByInput;  // the lines no line end ended
    int tooLongCount = 0;
    void line(std::string_view l, lineEnding ending) {
        lines.emplace_back(l);
        if (ending == lineEnding::byInput) endedByInput.emplace_back(l);
    }
    void tooLong() { ++tooLongCount; }
};

// Feeds `stream` cut at every given offset, then ends it.
collected frame(const std::string &stream, const std::vector<std::size_t> &cuts, bool finish) {
    sentenceFramer f;
    collected c;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        f.feed(std::string_view(stream).substr(from, cut - from), c);
        from = cut;
    }
    f.feed(std::string_view(stream).substr(from), c);
    if (finish) f.finish(c);
    return c;
}

TEST(SentenceFramer, EveryLineEndAndEveryCutGiveTheSameLines) {
    const std::vector<std::string> expected = {"$GPHDT,1,T", "$GPHDT,2,T", "$GPHDT,3,T",
                                               "$GPHDT,4,T"};
    for (const std::string stream : {"$GPHDT,1,T\r\n$GPHDT,2,T\r\n$GPHDT,3,T\r\n$GPHDT,4,T\r\n",
                                     "$GPHDT,1,T\n$GPHDT,2,T\n$GPHDT,3,T\n$GPHDT,4,T\n",
                                     "$GPHDT,1,T\r$GPHDT,2,T\r$GPHDT,3,T\r$GPHDT,4,T\r",
                                     "$GPHDT,1,T\r\n$GPHDT,2,T\r$GPHDT,3,T\n\n\r\n$GPHDT,4,T\n\r",
                                     "$GPHDT,1,T\n$GPHDT,2,T\n$GPHDT,3,T\r$GPHDT,4,T\n"}) {
        // In one piece, then cut once at every offset, then cut after every byte.
        EXPECT_EQ(frame(stream, {}, false).lines, expected) << stream;
        for (std::size_t cut = 1; cut < stream.size(); ++cut) {
            EXPECT_EQ(frame(stream, {cut}, false).lines, expected) << stream << " cut at " << cut;
        }
        std::vector<std::size_t> everyByte;
        for (std::size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
        EXPECT_EQ(frame(stream, everyByte, false).lines, expected) << stream;
    }
}

TEST(SentenceFramer, AnOpenLineWaitsForItsEndOrTheEndOfInputWhichSaysSo) {
    EXPECT_TRUE(frame("$GPHDT,1,T", {}, false).lines.empty());
    collected ended = frame("$GPHDT,0,T\n$GPHDT,1,T", {4}, true);
    EXPECT_EQ(ended.lines, (std::vector<std::string>{"$GPHDT,0,T", "$GPHDT,1,T"}));
    EXPECT_EQ(ended.endedByInput, std::vector<std::string>{"$GPHDT,1,T"});
    EXPECT_TRUE(frame("$GPHDT,0,T\r\n", {11}, true).endedByInput.empty());

    // What a vanished device left cut short is forgotten, and the framer says there was some.
    sentenceFramer f;
    collected c;
    f.feed("$GPHDT,1", c);
    EXPECT_TRUE(f.reset());
    EXPECT_FALSE(f.reset());
    f.feed(",T\r\n$GPHDT,2,T\r\n", c);
    EXPECT_EQ(c.lines, (std::vector<std::string>{",T", "$GPHDT,2,T"}));
    EXPECT_FALSE(f.reset());
}

TEST(SentenceFramer, LinesOverTheLimitAreDroppedWholeAndCounted) {
    const std::string longest = "$" + std::string(longestSentence - 1, 'A');
    const std::string over = longest + "B";
    struct row {
        const char *what;
        std::string stream;
        std::vector<std::string> lines;
        int tooLong;
    };
    const row rows[] = {
        {"the longest passes", longest + "\r\n$GPHDT,1,T\r\n", {longest, "$GPHDT,1,T"}, 0},
        {"one more is dropped", over + "\r\n$GPHDT,1,T\r\n", {"$GPHDT,1,T"}, 1},
        {"2 KB, no part passes",
         "$GPHDT,1,T\n" + std::string(2048, '7') + "\n$GPHDT,2,T\n",
         {"$GPHDT,1,T", "$GPHDT,2,T"},
         1},
        {"two long ones in a row", over + "\n" + over + "\r\n", {}, 2},
        {"ended by the end of input", "$GPHDT,1,T\n" + over, {"$GPHDT,1,T"}, 1},
    };
    for (const row &r : rows) {
        // Whole, and cut inside the long line where it crosses the limit.
        for (std::vector<std::size_t> cuts : {std::vector<std::size_t>{},
                                              {longestSentence - 3},
                                              {longestSentence + 5},
                                              {100, 600, longestSentence, longestSentence + 1}}) {
            if (!cuts.empty() && cuts.back() >= r.stream.size()) continue;
            collected c = frame(r.stream, cuts, true);
            EXPECT_EQ(c.lines, r.lines) << r.what;
            EXPECT_EQ(c.tooLongCount, r.tooLong) << r.what;
        }
    }
}

}  // namespace
