// The bridge's work per sentence (framing, checks, talker mapping) beside the server's own
// decode of the same sentence: the bridge must not be the costly half of the path. In these
// rows "project" is the bridge and "baseline" the server's decoder.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/sentenceCheck.h"
#include "bridge/sentenceFramer.h"
#include "microBench.h"
#include "server/loop.h"

namespace {

struct bridgeCase {
    const char *name;
    std::string_view received;  // as the instrument sends it, with its line end
    std::string_view decoded;   // as the server gets it from the bridge
    double target;
};

// The decode benchmark's captured sentences, under the talkers modern equipment uses. The
// single sentences have no target: the bridge's cost is nearly the same for each, most of it
// fixed, while the server decodes the short VTG and HDT in as little. What is judged is a ship's
// second, the four sentences as they come down the serial line in one read.
const bridgeCase bridgeCases[] = {
    {"bridge:shipGGA", "$GNGGA,000000.70,2200.112071,S,01756.360200,W,1,10,0.9,1.04,M,,M,,*5F\r\n",
     "$GPGGA,000000.70,2200.112071,S,01756.360200,W,1,10,0.9,1.04,M,,M,,*41", 0},
    {"bridge:shipZDA", "$GNZDA,000000.70,01,08,2014,,*71\r\n", "$GPZDA,000000.70,01,08,2014,,*6F",
     0},
    {"bridge:shipVTG", "$GNVTG,213.66,T,,M,9.4,N,,K,A*00\r\n", "$GPVTG,213.66,T,,M,9.4,N,,K,A*1E",
     0},
    {"bridge:shipHDT", "$HEHDT,218.83,T*1F\r\n", "$GPHDT,218.83,T*05", 0},
};

// Hands each framed line to the checks and keeps what would be sent.
struct checkingSink {
    const bridge::sentenceCheck *check;
    std::array<char, bridge::longestSentence> mapped;
    std::size_t sentBytes = 0;
    void line(std::string_view l, bridge::lineEnding ending) {
        auto r = check->inspect(l, mapped, ending);
        if (r.what == bridge::verdict::passed) sentBytes += r.out.size();
        benchmark::DoNotOptimize(r);
    }
    void tooLong() {}
};

// What navbridge does with what it reads: framed into sentences, each checked and mapped as
// the talker rules say.
void benchFraming(benchmark::State &state, std::string_view received) {
    bridge::sentenceCheck check;
    std::string why;
    check.addTalkerRule("GN=GP", why);
    check.addTalkerRule("HE=GP", why);
    bridge::sentenceFramer framer;
    checkingSink sink{&check, {}};
    auto once = [&] { framer.feed(received, sink); };
    state.counters[allocationsCounter] = allocationsPerCall(once);
    for (auto _ : state) {
        once();
        benchmark::ClobberMemory();
    }
    if (sink.sentBytes == 0) state.SkipWithError("the bridge passed nothing");
}

void benchBridge(benchmark::State &state, const bridgeCase *c) {
    benchFraming(state, c->received);
}

// What the server does with each datagram: the copy into its receive buffer and the decode.
void benchServerDecode(benchmark::State &state, std::span<const bridgeCase> cases) {
    shipData ship{};
    char buf[datagramSize + 1];
    auto once = [&] {
        for (const bridgeCase &c : cases) {
            std::memcpy(buf, c.decoded.data(), c.decoded.size());
            buf[c.decoded.size()] = '\0';
            if (parseShipNMEA(buf, &ship) == shipSentence::zda)
                printZdaLine(benchConsole(), ship.zdaTime, hostClock());
        }
    };
    state.counters[allocationsCounter] = allocationsPerCall(once);
    for (auto _ : state) {
        once();
        benchmark::DoNotOptimize(ship);
        benchmark::ClobberMemory();
    }
}

// A ship's second: the four sentences above, one after the other.
std::string shipSecondReceived() {
    std::string all;
    for (const bridgeCase &c : bridgeCases) all += c.received;
    return all;
}

void benchBridgeSecond(benchmark::State &state) {
    static const std::string received = shipSecondReceived();
    bridgeCase second{"", received, "", 0};
    benchBridge(state, &second);
}

// A full read (64 KiB, as the bridge reads a TCP stream or a busy serial line) of the ship's
// sentences ended by `lineEnd`. The framer must cost the same per byte whichever line end the
// instrument uses: a search for one kind of line end over the whole rest of the read, once per
// line, made bare LF input cost time in the square of the read's length.
std::string fullRead(std::string_view lineEnd) {
    std::string read;
    while (true) {
        for (const bridgeCase &c : bridgeCases) {
            std::string_view sentence = c.received.substr(0, c.received.size() - 2);
            if (read.size() + sentence.size() + lineEnd.size() > 65536) return read;
            read.append(sentence).append(lineEnd);
        }
    }
}

void benchFramedRead(benchmark::State &state, std::string_view lineEnd) {
    const std::string read = fullRead(lineEnd);
    benchFraming(state, read);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * read.size()));
}

}  // namespace

void registerBridgeBenchmarks(std::vector<comparison> &comparisons) {
    benchmark::RegisterBenchmark("bridge:shipSecond/project", benchBridgeSecond)
        ->Apply(measureInNanoseconds);
    benchmark::RegisterBenchmark("bridge:shipSecond/baseline", benchServerDecode,
                                 std::span<const bridgeCase>(bridgeCases))
        ->Apply(measureInNanoseconds);
    comparisons.push_back({"bridge:shipSecond", 0.75});
    // Bare LF and bare CR against CR LF, over a whole read: the same cost within a margin.
    for (auto [name, lineEnd] :
         {std::pair{"bridge:readLF", "\n"}, std::pair{"bridge:readCR", "\r"}}) {
        benchmark::RegisterBenchmark((std::string(name) + "/project").c_str(), benchFramedRead,
                                     std::string_view(lineEnd))
            ->Apply(measureInNanoseconds);
        benchmark::RegisterBenchmark((std::string(name) + "/baseline").c_str(), benchFramedRead,
                                     std::string_view("\r\n"))
            ->Apply(measureInNanoseconds);
        comparisons.push_back({name, 1.25});
    }
    for (const bridgeCase &c : bridgeCases) {
        std::string name = c.name;
        benchmark::RegisterBenchmark((name + "/project").c_str(), benchBridge, &c)
            ->Apply(measureInNanoseconds);
        benchmark::RegisterBenchmark((name + "/baseline").c_str(), benchServerDecode,
                                     std::span<const bridgeCase>(&c, 1))
            ->Apply(measureInNanoseconds);
        comparisons.push_back({name, c.target});
    }
}
