/*
 * Records each benchmark's CPU time and allocation counter as Google Benchmark reports its runs,
 * then appends a Markdown table after the usual one. That table pairs "<name>/project" with
 * "<name>/baseline" for each comparison given to the constructor. measureInNanoseconds adds a
 * "min" aggregate to every benchmark it is applied to. ReportRuns lets that minimum displace a
 * single run of the same name, so results_ keeps one entry per benchmark. Finalize looks those
 * entries up by name to build the rows and two closing notes.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <utility>

#include "microBench.h"

ratioReporter::ratioReporter(std::vector<comparison> comparisons)
    : benchmark::ConsoleReporter(OO_Tabular), comparisons_(std::move(comparisons)) {}

void measureInNanoseconds(benchmark::internal::Benchmark *b) {
    b->Unit(benchmark::kNanosecond);
    // The minimum of the repetitions' values, reported as the aggregate named "min" that
    // ReportRuns picks out.
    b->ComputeStatistics(
        "min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); });
}

// With repetitions their minimum stands for the benchmark; a single run stands for itself
// until a minimum arrives.
void ratioReporter::ReportRuns(const std::vector<Run> &runs) {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
        if (run.error_occurred) continue;
        // Mean, median and any other aggregate are dropped; only plain runs and the "min"
        // aggregate are kept.
        bool minimum = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
        if (run.run_type == Run::RT_Aggregate && !minimum) continue;
        // NaN stays when the benchmark set no allocation counter, and allocationText prints it as
        // "not counted".
        double allocations = std::nan("");
        if (auto c = run.counters.find(allocationsCounter); c != run.counters.end()) {
            allocations = c->second.value;
        }
        // function_name is the registered name, such as "record/project", which is what Finalize
        // searches for.
        measured m{run.run_name.function_name, run.GetAdjustedCPUTime(), allocations, minimum};
        bool replaced = false;
        for (measured &old : results_) {
            if (old.name != m.name) continue;
            // With three repetitions, the first run is added, the next two replace it, then "min"
            // replaces it and no later plain run can displace it.
            if (minimum || !old.fromMinimum) old = m;
            replaced = true;
        }
        if (!replaced) results_.push_back(m);
    }
}

// Linear search returning the first match, or nullptr for a benchmark that did not run or errored.
const ratioReporter::measured *ratioReporter::find(const std::string &name) const {
    for (const measured &m : results_) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

namespace {

std::string allocationText(double allocations) {
    if (std::isnan(allocations)) return "not counted";
    char text[32];
    std::snprintf(text, sizeof text, "%g", allocations);
    return text;
}

}  // namespace

void ratioReporter::Finalize() {
    benchmark::ConsoleReporter::Finalize();
    std::ostream &out = GetOutputStream();
    out << "\n| work | project ns | baseline ns | project/baseline | target | "
           "project allocs/op | baseline allocs/op | |\n"
           "|---|---:|---:|---:|---:|---:|---:|---|\n";
    for (const comparison &c : comparisons_) {
        const measured *project = find(c.name + "/project");
        const measured *baseline = find(c.name + "/baseline");
        // A comparison with either side missing, for example filtered out, gets no row.
        if (project == nullptr || baseline == nullptr) continue;
        // For example, 40 ns against 200 ns gives 0.200, which meets the record comparison's
        // target of 0.25.
        double ratio = project->cpuNs / baseline->cpuNs;
        char target[32] = "none";
        if (c.target > 0) std::snprintf(target, sizeof target, "<= %.2f", c.target);
        // A target of 0 or below leaves both the target ("none") and the verdict column empty.
        const char *verdict = c.target <= 0 ? "" : ratio <= c.target ? "met" : "MISSED";
        char row[256];
        std::snprintf(row, sizeof row, "| %s | %.1f | %.1f | %.3f | %s | %s | %s | %s |\n",
                      c.name.c_str(), project->cpuNs, baseline->cpuNs, ratio, target,
                      allocationText(project->allocations).c_str(),
                      allocationText(baseline->allocations).c_str(), verdict);
        out << row;
    }
    char row[160];
    // Each note is printed only when a benchmark of exactly that name has reported.
    if (const measured *copy = find("copyOnly")) {
        std::snprintf(row, sizeof row, "\nThe sentence copy, in every decode row: %.1f ns\n",
                      copy->cpuNs);
        out << row;
    }
    if (const measured *line = find("zdaConsoleLine")) {
        std::snprintf(
            row, sizeof row,
            "The zda console line alone, which both sides of the ZDA rows write: %.1f ns\n",
            line->cpuNs);
        out << row;
    }
    out.flush();
}
