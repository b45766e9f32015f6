// Shared by the benchmark programs: heap allocation counting, CPU time, the smoke run, and the
// lines that end every program: "ratio NAME VALUE goal OP LIMIT" for a goal, computed from
// figures measured side by side in the same run, and "info NAME VALUE" for a figure that has none.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tavik::bench {

// Counts every operator new in the program (defined in BenchSupport.cpp).
uint64_t Allocations();
// The same, on the calling thread only.
uint64_t ThreadAllocations();
// Of the calling thread's, those made inside a call into the simulated machine (its own
// bookkeeping: a Windows call takes nothing from the process's heap), counted while
// ClassifyThreadAllocations is on for the thread. Each allocation then costs a walk of the stack,
// so it is on only where allocations are counted.
uint64_t ThreadSimulatedAllocations();
void ClassifyThreadAllocations(bool on);
// The time the calling thread has spent walking its stack so (only where something allocated):
// a figure timed meanwhile leaves it out.
double ThreadClassificationNs();
// The calling thread's allocations that are the program's own: all, less the machine's.
inline uint64_t ThreadOwnAllocations() {
    return ThreadAllocations() - ThreadSimulatedAllocations();
}

// A smoke run (TAVIK_BENCH_SMOKE set and not empty, as `./tavik bench --smoke` runs them): each
// program does a small part of its work, to show that it runs and prints its lines; its figures
// mean nothing and its goals are not judged.
inline bool Smoke() {
    const char* value = std::getenv("TAVIK_BENCH_SMOKE");
    return value != nullptr && value[0] != '\0';
}
// `full`, or `smoke` in a smoke run.
inline int Sized(int full, int smoke) {
    return Smoke() ? smoke : full;
}

// Allocations and the frames they came with, summed over every repetition of every benchmark
// that adds to it: a ratio of them is 0 only if no frame of the whole run allocated.
struct AllocationTally {
    uint64_t allocations = 0;
    uint64_t frames = 0;
    void Add(uint64_t allocated, uint64_t framesMeanwhile = 1) {
        allocations += allocated;
        frames += framesMeanwhile;
    }
    double PerFrame() const {
        return frames == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(frames);
    }
};

// CPU time in nanoseconds (user and system), by getrusage: of every thread of the process, and
// of the calling thread alone.
inline double CpuNs(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto ns = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_usec) * 1e3;
    };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}
inline double ProcessCpuNs() {
    return CpuNs(RUSAGE_SELF);
}
inline double ThreadCpuNs() {
    return CpuNs(RUSAGE_THREAD);
}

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
    explicit Pacer(std::chrono::nanoseconds periodNs) : period(periodNs), next(Clock::now()) {}
    void Wait() { Wait(period); }
    // The same, this once `step` after the last slot.
    void Wait(std::chrono::nanoseconds step) {
        next += step;
        const Clock::time_point now = Clock::now();
        if (next < now)
            next = now; // late: start again from here rather than catch up in a burst
        std::this_thread::sleep_until(next);
    }

private:
    std::chrono::nanoseconds period;
    Clock::time_point next;
};

// Keeps the calling thread on one processor (none for -1). Two threads whose wake-ups a ratio sets
// side by side share one, so that neither wakes a processor the other never does: on a virtual
// machine a processor's wake-up cost is its own, and drifts.
void PinThisThread(int cpu);
// Of the processors this process may use, the one idlest over the next 20 ms (by /proc/stat), or
// -1 when that cannot be read: a processor another program keeps busy wakes threads its own way.
int IdlestCpu();

// Prints one ratio line; true when the goal is met. A smoke run judges nothing.
inline bool Ratio(const char* name, double value, const char* op, double limit) {
    bool met = false;
    const std::string o(op);
    if (o == "<=")
        met = value <= limit;
    else if (o == "==")
        met = value == limit;
    else if (o == ">=")
        met = value >= limit;
    std::printf("ratio %s %.6g goal %s %g%s\n", name, value, op, limit,
                Smoke() ? " (smoke run, not judged)" : (met ? "" : " (missed)"));
    return met;
}

// Prints one figure without a goal: what it is in a few words.
inline void Info(const char* name, double value, const char* what) {
    std::printf("info %s %.6g (%s)\n", name, value, what);
}

} // namespace tavik::bench
