#include "orvo/pc/common/utilities/PerformanceTimer.h"

#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#else
#include <chrono>
#include <fstream>
#include <string>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <x86intrin.h>
#define TAVIK_TIMER_TSC 1
#endif
#endif

namespace orvo::pc::common::utilities {

namespace {

std::atomic<uint64_t> callCount{0};
// Source and context change together; a test sets them while no other thread stamps.
std::atomic<PerformanceTimer::Source> overrideSource{nullptr};
std::atomic<void*> overrideContext{nullptr};

#if defined(_WIN32)
double ClockMs() {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    static const LONGLONG epoch = [] {
        LARGE_INTEGER c;
        QueryPerformanceCounter(&c);
        return c.QuadPart;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const LONGLONG ticks = now.QuadPart - epoch;
    // Whole seconds and the remainder apart, so that the product cannot overflow.
    return static_cast<double>(ticks / frequency) * 1000.0 +
           static_cast<double>(ticks % frequency) * 1000.0 / static_cast<double>(frequency);
}
#else
double SteadyMs() {
    static const auto epoch = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::steady_clock::now() - epoch;
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

#if defined(TAVIK_TIMER_TSC)
// Reading the time-stamp counter costs a third of a steady-clock call on a virtual machine, and
// the decoder stamps every contact record. It is used only where the kernel itself keeps time by
// it (so it is invariant and synchronised across processors), scaled by a frequency measured
// against the steady clock once.
struct TscClock {
    bool usable = false;
    unsigned long long epoch = 0;
    double msPerTick = 0.0;

    TscClock() {
        std::ifstream source("/sys/devices/system/clocksource/clocksource0/current_clocksource");
        std::string name;
        if (!(source >> name) || name != "tsc")
            return;
        const auto start = std::chrono::steady_clock::now();
        const unsigned long long startTicks = __rdtsc();
        auto now = start;
        while (now - start < std::chrono::milliseconds(5))
            now = std::chrono::steady_clock::now();
        const unsigned long long ticks = __rdtsc() - startTicks;
        const double ms = std::chrono::duration<double, std::milli>(now - start).count();
        if (ticks == 0)
            return;
        msPerTick = ms / static_cast<double>(ticks);
        epoch = startTicks;
        usable = true;
    }
};

double ClockMs() {
    static const TscClock tsc;
    if (!tsc.usable)
        return SteadyMs();
    return static_cast<double>(__rdtsc() - tsc.epoch) * tsc.msPerTick;
}
#else
double ClockMs() {
    return SteadyMs();
}
#endif
#endif

} // namespace

double PerformanceTimer::GetTimeStamp() {
    callCount.fetch_add(1, std::memory_order_relaxed);
    if (Source source = overrideSource.load(std::memory_order_acquire))
        return source(overrideContext.load(std::memory_order_acquire));
    return ClockMs();
}

uint64_t PerformanceTimer::CallCount() {
    return callCount.load(std::memory_order_relaxed);
}

void PerformanceTimer::SetSource(Source source, void* context) {
    overrideContext.store(context, std::memory_order_release);
    overrideSource.store(source, std::memory_order_release);
}

} // namespace orvo::pc::common::utilities
