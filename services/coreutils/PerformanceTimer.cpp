#include "orvo/pc/common/utilities/PerformanceTimer.h"

#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#else
#include <chrono>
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
double ClockMs() {
    static const auto epoch = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::steady_clock::now() - epoch;
    return std::chrono::duration<double, std::milli>(elapsed).count();
}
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
