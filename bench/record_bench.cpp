// The status record through the project's buildStatusRecord and through the literal one that
// appends with snprintf, both from the values of the second worked example record.
#include <cstring>
#include <string_view>

#include "literalBaseline.h"
#include "microBench.h"
#include "server/query.h"
#include "testSupport.h"

namespace {

using testSupport::exampleRecord;
using testSupport::exampleShip;
using testSupport::exampleVehicle;

// The worked example's clock reading, as a clock to read.
std::int64_t exampleClock() {
    return testSupport::exampleClock;
}

// One record build per iteration through build, the project's or the literal one, each with
// the buffer size it is written for.
template <std::size_t size,
          std::size_t (*build)(const shipData &, const rovData &, clockFn, char (&)[size])>
void benchRecord(benchmark::State &state) {
    const shipData ship = exampleShip();
    const rovData rov = exampleVehicle();
    char dataString[size];
    auto once = [&] {
        std::size_t n = build(ship, rov, exampleClock, dataString);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(dataString);
    };
    state.counters[allocationsCounter] = allocationsPerCall(once);
    for (auto _ : state) {
        once();
        benchmark::ClobberMemory();
    }
}

int checkRecord(const char *side, std::string_view record) {
    if (record == exampleRecord) return 0;
    std::fprintf(stderr, "%s record differs from the worked example:\n  %.*s\n", side,
                 static_cast<int>(record.size()), record.data());
    return 1;
}

}  // namespace

void registerRecordBenchmarks(std::vector<comparison> &comparisons) {
    benchmark::RegisterBenchmark("record/project", benchRecord<recordCapacity, buildStatusRecord>)
        ->Apply(measureInNanoseconds);
    benchmark::RegisterBenchmark("record/baseline",
                                 benchRecord<literalRecordSize, literalBuildStatusRecord>)
        ->Apply(measureInNanoseconds);
    comparisons.push_back({"record", 0.25});
}

int checkRecordsAgree() {
    const shipData ship = exampleShip();
    const rovData rov = exampleVehicle();
    char projectString[recordCapacity];
    char literalString[literalRecordSize];
    std::size_t projectLength = buildStatusRecord(ship, rov, exampleClock, projectString);
    std::size_t literalLength = literalBuildStatusRecord(ship, rov, exampleClock, literalString);
    return checkRecord("project", std::string_view(projectString, projectLength)) +
           checkRecord("baseline", std::string_view(literalString, literalLength));
}
