// navcast's AIS encoder per message beside a literal one: the bits written out as '0' and '1'
// characters, read back six at a time with strtol, and the sentence put together with snprintf,
// as an AIS encoder is most often written. Both make the same position report.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cast/aisEncoder.h"
#include "microBench.h"

namespace {

const navcast::aisPosition benchPosition{981000001, -12.500123,   -45.000321, 0.8,
                                         181.5,     std::nullopt, 59};

// Builds the same sentence as the project's encoder, field by field, with text and stdio, so that
// both sides can be checked for equal output and timed against each other.
std::string literalPositionReport(const navcast::aisPosition &p) {
    std::string bits;
    auto put = [&](long long value, int count) {
        // Writes the low `count` bits of `value`, most significant first; a negative value gives
        // its two's complement bits, e.g. put(-128, 8) writes 10000000.
        for (int i = count - 1; i >= 0; --i) bits += ((value >> i) & 1) ? '1' : '0';
    };
    put(1, 6);
    put(0, 2);
    put(p.mmsi, 30);
    put(15, 4);
    put(-128, 8);
    // Speed is kept in tenths, rounded and capped at 1022, e.g. 12.34 becomes 123; a missing value
    // writes 1023.
    put(p.sog ? std::min(std::llround(*p.sog * 10), 1022LL) : 1023, 10);
    put(0, 1);
    put(std::llround(p.lon * 600000), 28);
    put(std::llround(p.lat * 600000), 27);
    put(p.cog ? std::llround(*p.cog * 10) % 3600 : 3600, 12);
    put(p.heading ? std::llround(*p.heading) % 360 : 511, 9);
    put(p.second, 6);
    // The last 25 zero bits bring the total to 168, a whole 28 characters of six bits, so the loop
    // below leaves no bits over.
    put(0, 2 + 3 + 1 + 19);
    std::string payload;
    for (std::size_t i = 0; i + 6 <= bits.size(); i += 6) {
        long v = std::strtol(bits.substr(i, 6).c_str(), nullptr, 2);
        // Six-bit values 0 to 39 map to characters 48 to 87 and values 40 to 63 to 96 to 119, e.g.
        // 40 becomes '`'.
        payload += static_cast<char>(v < 40 ? v + 48 : v + 56);
    }
    char body[128];
    std::snprintf(body, sizeof body, "!AIVDM,1,1,,A,%s,0", payload.c_str());
    unsigned sum = 0;
    // The checksum XORs every character after '!' up to the end of the body, which is where '*'
    // goes.
    for (const char *c = body + 1; *c != '\0'; ++c) sum ^= static_cast<unsigned char>(*c);
    char line[160];
    std::snprintf(line, sizeof line, "%s*%02X\r\n", body, sum);
    return line;
}

void benchProject(benchmark::State &state) {
    std::string out;
    auto once = [&] {
        // clear() keeps the string's storage, so after the first call the allocation count
        // reflects the encoder alone.
        out.clear();
        navcast::appendVdm(navcast::encodePosition(benchPosition), 0, out);
    };
    state.counters[allocationsCounter] = allocationsPerCall(once);
    for (auto _ : state) {
        once();
        benchmark::DoNotOptimize(out.data());
    }
}

void benchLiteral(benchmark::State &state) {
    std::string out;
    auto once = [&] { out = literalPositionReport(benchPosition); };
    state.counters[allocationsCounter] = allocationsPerCall(once);
    for (auto _ : state) {
        once();
        benchmark::DoNotOptimize(out.data());
    }
}

}  // namespace

void registerCastBenchmarks(std::vector<comparison> &comparisons) {
    benchmark::RegisterBenchmark("cast:aisPosition/project", benchProject)
        ->Apply(measureInNanoseconds);
    benchmark::RegisterBenchmark("cast:aisPosition/baseline", benchLiteral)
        ->Apply(measureInNanoseconds);
    comparisons.push_back({"cast:aisPosition", 0.5});
}

// Returns 0 when both sides give the same line; otherwise it prints both to stderr and returns 1.
int checkCastAgrees() {
    std::string project;
    navcast::appendVdm(navcast::encodePosition(benchPosition), 0, project);
    std::string literal = literalPositionReport(benchPosition);
    if (project == literal) return 0;
    std::fprintf(stderr, "cast:aisPosition: the project gives %s, the baseline %s", project.c_str(),
                 literal.c_str());
    return 1;
}
