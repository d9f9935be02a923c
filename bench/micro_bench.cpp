// The micro-benchmarks' entry: Google Benchmark's flags, then the ratio table.
#include <cstdio>

#include "allocationCounter.h"
#include "microBench.h"

int main(int argc, char **argv) {
    // Initialize removes Google Benchmark's own flags from argv, so anything left is unrecognized
    // and stops the run with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    std::vector<comparison> comparisons;
    registerDecodeBenchmarks(comparisons);
    registerRecordBenchmarks(comparisons);
    registerBridgeBenchmarks(comparisons);
    // The agreement checks run before any timing, so their reports on stderr come ahead of the
    // tables. The count only adds a closing note; the exit status stays 0.
    int disagreements = checkDecodersAgree() + checkRecordsAgree();
#ifdef TAVRIN_BENCH_CAST
    registerCastBenchmarks(comparisons);
    disagreements += checkCastAgrees();
#endif
    if (!heapCountingWorks()) std::fprintf(stderr, "heap allocations are not counted here\n");

    ratioReporter reporter(comparisons);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (disagreements > 0) {
        std::printf("\n%d disagreement(s) between the project and the baseline (see above)\n",
                    disagreements);
    }
    return 0;
}
