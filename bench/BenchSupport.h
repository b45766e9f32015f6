// Shared by the benchmark programs: heap allocation counting, and the ratio lines that end every
// program ("ratio NAME VALUE goal OP LIMIT"), computed from medians measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tavik::bench {

// Counts every operator new in the program (defined in BenchSupport.cpp).
uint64_t Allocations();

// Remembers each benchmark's median real time (ns), by function name, and its counters while printing as usual.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const bool median =
                run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (!median && !single)
                continue;
            const std::string& name = run.run_name.function_name;
            medians[name] = run.GetAdjustedRealTime();
            for (const auto& counter : run.counters)
                counters[name + "/" + counter.first] = counter.second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
    std::map<std::string, double> counters;
};

// Prints one ratio line; true when the goal is met.
inline bool Ratio(const char* name, double value, const char* op, double limit) {
    bool met = false;
    const std::string o(op);
    if (o == "<=")
        met = value <= limit;
    else if (o == "==")
        met = value == limit;
    else if (o == ">=")
        met = value >= limit;
    std::printf("ratio %s %.6g goal %s %g%s\n", name, value, op, limit, met ? "" : " (missed)");
    return met;
}

} // namespace tavik::bench
