// Shared by the benchmark programs: heap allocation counting, and the ratio lines that end every
// program ("ratio NAME VALUE goal OP LIMIT"), computed from medians measured in the same run.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tavik::bench {

// Counts every operator new in the program (defined in BenchSupport.cpp).
uint64_t Allocations();
// The same, on the calling thread only.
uint64_t ThreadAllocations();

// Remembers each benchmark's median real time (ns), by function name, and its counters while
// printing as usual.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal: the programs' output is also kept in logs.
    MedianReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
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

using Clock = std::chrono::steady_clock;

inline double Nanoseconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::nano>(to - from).count();
}

// The value below which `share` (0..1) of the samples lie (nearest rank); 0 for none.
inline double Percentile(std::vector<double> samples, double share) {
    if (samples.empty())
        return 0.0;
    const size_t rank = static_cast<size_t>(share * static_cast<double>(samples.size() - 1) + 0.5);
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank),
                     samples.end());
    return samples[rank];
}

// For benchmarks that time events themselves (UseManualTime, one iteration per repetition, the
// events of a repetition timed one by one): NAME_p50_ns and NAME_p99_ns go out as counters, so
// that the median aggregate is a median of medians, which outliers do not move. Returns the
// median.
inline double Summarise(benchmark::State& state, const std::string& name,
                        const std::vector<double>& samplesNs) {
    const double median = Percentile(samplesNs, 0.5);
    state.counters[name + "_p50_ns"] = median;
    state.counters[name + "_p99_ns"] = Percentile(samplesNs, 0.99);
    return median;
}

// A ratio of two figures measured in the same repetition, as a counter: its median over the
// repetitions is the ratio of the run.
inline void SetRatio(benchmark::State& state, const std::string& name, double numerator,
                     double denominator) {
    state.counters[name] = denominator > 0 ? numerator / denominator : 0.0;
}

// Sleeps until each next slot of a fixed period, so that events come spaced as from a device
// instead of back to back.
class Pacer {
public:
    explicit Pacer(std::chrono::microseconds periodUs) : period(periodUs), next(Clock::now()) {}
    void Wait() {
        next += period;
        const Clock::time_point now = Clock::now();
        if (next < now)
            next = now; // late: start again from here rather than catch up in a burst
        std::this_thread::sleep_until(next);
    }

private:
    std::chrono::microseconds period;
    Clock::time_point next;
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
