// What the simulated machine's own calls cost, each timed alone in a loop: the calls the path of
// a report makes besides its wake-ups (the pump's overlapped-result queries and its post, a
// delivery's module reference, DPI context, desktop metrics, performance counter and its
// InjectTouchInput of ten moves). A benchmark's figure holds them; these tell how much of it is
// the simulation's rather than the library's.
#pragma once

#include <vector>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Usb.h>
#include <tavik_win32/sim/User32.h>

#include "BenchSupport.h"

namespace tavik::bench {

struct SimulatedCalls {
    double overlappedResultNs = 0; // WinUsb_GetOverlappedResult on a completed read
    double readPipeNs = 0;         // WinUsb_ReadPipe that leaves the read pending
    double moduleNs = 0;           // GetModuleHandleExW by address, and the FreeLibrary after it
    double dpiNs = 0;              // SetThreadDpiAwarenessContext
    double metricsNs = 0;          // GetSystemMetrics
    double counterNs = 0;          // QueryPerformanceCounter
    double injectNs = 0;           // InjectTouchInput with ten moves

    // The pump's two queries and its post.
    double PerReport() const { return 2 * overlappedResultNs + readPipeNs; }
    // A delivery's calls: its module reference, the DPI context set and restored, the desktop's
    // four metrics, a few counter readings, the call itself.
    double PerDelivery() const {
        return moduleNs + 2 * dpiNs + 4 * metricsNs + 5 * counterNs + injectNs;
    }
};

namespace detail {

// The median over `rounds` of `batch` calls of `call`, per call.
template <typename Call> double PerCall(int rounds, int batch, Call call) {
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(rounds));
    for (int r = 0; r < rounds; ++r) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < batch; ++i)
            call(i);
        samples.push_back(Nanoseconds(start, Clock::now()) / batch);
    }
    return Percentile(samples, 0.5);
}

inline void ModuleAnchor() {}

} // namespace detail

// Resets the machine before and after.
inline SimulatedCalls MeasureSimulatedCalls() {
    constexpr uint8_t pipe = 0x81;
    const int rounds = Sized(200, 10);
    constexpr int batch = 50;
    SimulatedCalls costs;
    tavik::sim::Reset();
    tavik::sim::UsbDevice sensor =
        tavik::sim::AttachUsbDevice(tavik::sim::TouchSensorDescription());
    HANDLE file = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE usb = INVALID_HANDLE_VALUE;
    if (sensor.OpenWinUsb(&file, &usb)) {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        UCHAR buffer[64] = {};
        ULONG transferred = 0;
        const std::vector<uint8_t> report(64, 0);
        std::vector<double> posts;
        for (int r = 0; r < rounds * batch; ++r) {
            overlapped = OVERLAPPED{};
            overlapped.hEvent = event;
            const Clock::time_point start = Clock::now();
            WinUsb_ReadPipe(usb, pipe, buffer, sizeof buffer, &transferred, &overlapped);
            posts.push_back(Nanoseconds(start, Clock::now()));
            sensor.QueueReport(pipe, report);
        }
        costs.readPipeNs = Percentile(posts, 0.5);
        DWORD length = 0;
        costs.overlappedResultNs = detail::PerCall(rounds, batch, [&](int) {
            WinUsb_GetOverlappedResult(usb, &overlapped, &length, FALSE);
        });
        CloseHandle(event);
        WinUsb_Free(usb);
        CloseHandle(file);
    }

    HMODULE user32 = LoadLibraryW(L"user32.dll");
    costs.moduleNs = detail::PerCall(rounds, batch, [](int) {
        HMODULE self = nullptr;
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                               reinterpret_cast<LPCWSTR>(&detail::ModuleAnchor), &self))
            FreeLibrary(self);
    });
    costs.dpiNs = detail::PerCall(rounds, batch, [](int i) {
        SetThreadDpiAwarenessContext(i % 2 == 0 ? DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
                                                : DPI_AWARENESS_CONTEXT_UNAWARE);
    });
    costs.metricsNs = detail::PerCall(rounds, batch, [](int i) {
        benchmark::DoNotOptimize(
            GetSystemMetrics(i % 2 == 0 ? SM_CXVIRTUALSCREEN : SM_XVIRTUALSCREEN));
    });
    costs.counterNs = detail::PerCall(rounds, batch, [](int) {
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        benchmark::DoNotOptimize(now);
    });
    tavik::sim::SetTouchInjectionRecording(false);
    InitializeTouchInjection(20, TOUCH_FEEDBACK_DEFAULT);
    POINTER_TOUCH_INFO records[10] = {};
    const auto frame = [&](POINTER_FLAGS flags, LONG dx) {
        for (UINT32 i = 0; i < 10; ++i) {
            records[i].pointerInfo.pointerType = PT_TOUCH;
            records[i].pointerInfo.pointerId = i;
            records[i].pointerInfo.pointerFlags = flags;
            records[i].pointerInfo.ptPixelLocation =
                POINT{100 + 150 * static_cast<LONG>(i) + dx, 300};
        }
        InjectTouchInput(10, records);
    };
    frame(POINTER_FLAG_DOWN | POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT, 0);
    costs.injectNs = detail::PerCall(rounds, batch, [&](int i) {
        frame(POINTER_FLAG_UPDATE | POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT, 1 + i % 2);
    });
    frame(POINTER_FLAG_UP, 1 + (batch - 1) % 2);
    if (user32 != nullptr)
        FreeLibrary(user32);
    tavik::sim::Reset();
    return costs;
}

inline void PrintSimulatedCalls(const char* program, const SimulatedCalls& costs) {
    std::printf("%s: the simulated machine's calls, each alone: overlapped result %.0f ns, read "
                "post %.0f, module reference %.0f, DPI context %.0f, a metric %.0f, performance "
                "counter %.0f, InjectTouchInput of ten moves %.0f; %.0f ns a report, %.0f a "
                "delivery\n",
                program, costs.overlappedResultNs, costs.readPipeNs, costs.moduleNs, costs.dpiNs,
                costs.metricsNs, costs.counterNs, costs.injectNs, costs.PerReport(),
                costs.PerDelivery());
}

} // namespace tavik::bench
