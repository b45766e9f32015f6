// What a host thread pays to hand a frame over: inject_touches with ten contacts on the
// simulated system, against starting one thread per frame as std::async(std::launch::async)
// does with this standard library (a new thread for every call, no pool).
//
// Both sides hand the same ten records over once per paced frame and are timed on the caller
// alone: inject_touches from call to return, std::async from call to the future's return. The
// future's destructor, which waits for the thread to end, and the delivery on the pool are left
// out on purpose (neither is the caller's cost), but both finish before the next frame so that
// each frame meets a quiet machine, as frames a millisecond or more apart do.
//
// A third figure is the floor under any hand-over to a pool that sleeps between frames: the
// caller's cost of submitting an empty callback, which is all waking a worker.
#include <future>
#include <memory>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/ThreadPool.h>
#include <tavik_win32/sim/User32.h>

#include "BenchSupport.h"
#include "tavik/TouchInjectorWin8.h"

namespace {

using tavik::bench::Clock;

constexpr int contactCount = 10;
constexpr int framesPerRepetition = 1000;
// 1 kHz: each frame finds the delivery of the last one done, as frames of a sensor scanning 125
// to 1000 times a second do.
constexpr std::chrono::microseconds frameSpacing{1000};

LONG X(int contact, int frame) {
    return 100 + contact * 150 + frame % 64;
}
LONG Y(int contact, int frame) {
    return 200 + contact * 50 + (frame * 3) % 64;
}

void InjectTenContacts(benchmark::State& state) {
    tavik::sim::Reset();
    std::shared_ptr<orvo::pc::tavik::ITouchInjector> injector =
        orvo::pc::tavik::TouchInjectorWin8::InitializeWin8TouchInjector();
    if (!injector) {
        state.SkipWithError("the injector's factory failed");
        return;
    }
    for (int id = 0; id < contactCount; ++id)
        injector->add_touch(id, X(id, 0), Y(id, 0), false);
    injector->inject_touches(); // the touch-downs; from here on every frame moves them
    tavik::sim::WaitForThreadPoolIdle();

    std::vector<double> samples;
    samples.reserve(framesPerRepetition);
    uint64_t allocations = 0;
    for (auto _ : state) {
        tavik::bench::Pacer pacer(frameSpacing);
        for (int frame = 1; frame <= framesPerRepetition; ++frame) {
            pacer.Wait();
            for (int id = 0; id < contactCount; ++id)
                injector->update_touch_abs(id, X(id, frame), Y(id, frame), false);
            const uint64_t allocatedBefore = tavik::bench::ThreadAllocations();
            const Clock::time_point start = Clock::now();
            injector->inject_touches();
            const Clock::time_point end = Clock::now();
            allocations += tavik::bench::ThreadAllocations() - allocatedBefore;
            samples.push_back(tavik::bench::Nanoseconds(start, end));
            tavik::sim::WaitForThreadPoolIdle();
        }
        tavik::bench::ReportSamples(state, samples);
        state.counters["allocs_per_frame"] =
            static_cast<double>(allocations) / static_cast<double>(framesPerRepetition);
    }
    // Cleared and delivered before the release, which would otherwise race the closing frames.
    injector->clear_touches();
    tavik::sim::WaitForThreadPoolIdle();
    injector->Release();
    size_t refused = 0;
    for (const auto& call : tavik::sim::TouchInjectionCalls())
        if (call.kind == tavik::sim::TouchInjectionCall::Kind::Inject && !call.result)
            ++refused;
    if (refused != 0)
        state.SkipWithError("the simulated system refused frames");
    injector.reset();
    tavik::sim::Reset();
}

void ThreadPerFrame(benchmark::State& state) {
    std::vector<POINTER_TOUCH_INFO> table(contactCount);
    std::vector<double> samples;
    samples.reserve(framesPerRepetition);
    for (auto _ : state) {
        tavik::bench::Pacer pacer(frameSpacing);
        for (int frame = 1; frame <= framesPerRepetition; ++frame) {
            pacer.Wait();
            for (int id = 0; id < contactCount; ++id) {
                table[static_cast<size_t>(id)].pointerInfo.ptPixelLocation.x = X(id, frame);
                table[static_cast<size_t>(id)].pointerInfo.ptPixelLocation.y = Y(id, frame);
            }
            const Clock::time_point start = Clock::now();
            std::future<void> delivery = std::async(
                std::launch::async, [frameCopy = table] { benchmark::DoNotOptimize(frameCopy); });
            const Clock::time_point end = Clock::now();
            samples.push_back(tavik::bench::Nanoseconds(start, end));
            delivery = std::future<void>(); // waits for the thread: not the caller's hand-over
        }
        tavik::bench::ReportSamples(state, samples);
    }
}

VOID CALLBACK Nothing(PTP_CALLBACK_INSTANCE, PVOID) {}

void WakePoolWorker(benchmark::State& state) {
    tavik::sim::Reset();
    std::vector<double> samples;
    samples.reserve(framesPerRepetition);
    TrySubmitThreadpoolCallback(&Nothing, nullptr, nullptr); // the workers exist from here on
    tavik::sim::WaitForThreadPoolIdle();
    for (auto _ : state) {
        tavik::bench::Pacer pacer(frameSpacing);
        for (int frame = 1; frame <= framesPerRepetition; ++frame) {
            pacer.Wait();
            const Clock::time_point start = Clock::now();
            TrySubmitThreadpoolCallback(&Nothing, nullptr, nullptr);
            const Clock::time_point end = Clock::now();
            samples.push_back(tavik::bench::Nanoseconds(start, end));
            tavik::sim::WaitForThreadPoolIdle();
        }
        tavik::bench::ReportSamples(state, samples);
    }
    tavik::sim::Reset();
}

#define TAVIK_TIMED_BENCHMARK(name)                                                                \
    BENCHMARK(name)->Iterations(1)->Repetitions(5)->UseManualTime()->ReportAggregatesOnly(true)

TAVIK_TIMED_BENCHMARK(InjectTenContacts);
TAVIK_TIMED_BENCHMARK(ThreadPerFrame);
TAVIK_TIMED_BENCHMARK(WakePoolWorker);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tavik::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double handoverNs = reporter.medians["InjectTenContacts"];
    const double threadNs = reporter.medians["ThreadPerFrame"];
    const double wakeNs = reporter.medians["WakePoolWorker"];
    std::printf("handover: frames %lld us apart, medians: inject_touches with %d contacts %.0f ns "
                "(p99 %.0f, %.2f allocations on the caller), a thread per frame %.0f ns (p99 "
                "%.0f), waking a "
                "pool worker alone %.0f ns (p99 %.0f)\n",
                static_cast<long long>(frameSpacing.count()), contactCount, handoverNs,
                reporter.counters["InjectTenContacts/p99_ns"],
                reporter.counters["InjectTenContacts/allocs_per_frame"], threadNs,
                reporter.counters["ThreadPerFrame/p99_ns"], wakeNs,
                reporter.counters["WakePoolWorker/p99_ns"]);
    if (threadNs > 0)
        std::printf("handover: the floor of any hand-over to a sleeping pool is %.3f of a thread "
                    "per frame\n",
                    wakeNs / threadNs);
    tavik::bench::Ratio("handover_vs_thread_per_task", threadNs > 0 ? handoverNs / threadNs : 0.0,
                        "<=", 0.05);
    return 0;
}
