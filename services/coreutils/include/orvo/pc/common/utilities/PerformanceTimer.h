// The time stamp of ORVO.PC.CoreUtils.
//
// GetTimeStamp returns milliseconds, as a double, of a monotonic high-resolution clock whose
// epoch is near the first use in the process: QueryPerformanceCounter on Windows; elsewhere the
// processor's time-stamp counter where the kernel keeps time by it, else the steady clock. Any
// thread. Tests may count the calls and replace the source to see their order.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#if defined(ORVO_COREUTILS_BUILDING)
#define ORVO_COREUTILS_API __declspec(dllexport)
#else
#define ORVO_COREUTILS_API __declspec(dllimport)
#endif
#else
#define ORVO_COREUTILS_API __attribute__((visibility("default")))
#endif

namespace orvo::pc::common::utilities {

class ORVO_COREUTILS_API PerformanceTimer {
public:
    using Source = double (*)(void* context);

    static double GetTimeStamp();

    // How many times GetTimeStamp has been called in this process.
    static uint64_t CallCount();
    // Makes GetTimeStamp return source(context) instead of the clock; null restores the clock.
    static void SetSource(Source source, void* context);
};

} // namespace orvo::pc::common::utilities
