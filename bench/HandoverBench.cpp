// What a host thread pays to hand a frame over: inject_touches with ten contacts on the
// simulated system, against starting one thread per frame as std::async(std::launch::async)
// does with this standard library (a new thread for every call, no pool).
//
// Both sides hand the same ten moving records over once per paced frame and are timed on the
// caller alone: inject_touches from call to return, std::async from call to the future's return.
// The future's destructor, which waits for the thread to end, and the delivery on the pool are
// left out on purpose (neither is the caller's cost), but both finish before the next frame, so
// that each frame meets a quiet machine, as frames a millisecond or more apart do. A third figure
// is the floor under any hand-over to a pool that sleeps between frames: the caller's cost of
// submitting an empty callback, which is all waking a worker.
//
// A fourth figure is inject_touches while a delivery meets the system's refusals: a frame whose
// delivery is scripted to meet a burst of ERROR_NOT_READY (three refusals, each retried after
// 0.1 ms) or an ERROR_TIMEOUT (a restart and the frame sent afresh) goes first, and the timed
// frame is handed over while that delivery is at it. Its 99th percentile is taken against that of
// the quiet hand-over: a host must not wait for a delivery's trouble. Allocations are counted on
// the caller's thread during each quiet inject_touches, with the program's operator new hook.
//
// The four take turns frame by frame, so that all of them meet the machine in the same state:
// on a virtual machine the cost of a wake-up drifts with the host's load from one second to the
// next.
//
// Two more runs meet a system in trouble for good. In the first, every InjectTouchInput takes
// 2 ms (the simulated machine's slow-call knob) while the host hands a frame over every 250 µs,
// a tap of an eleventh finger every other frame among ten moving ones, so that frames cannot
// merge and the queue fills up and stays full: the host's thread must allocate nothing, in the
// table operations or the hand-over, however long the backlog. In the second, every call answers
// ERROR_NOT_READY while 5,000 frames are handed over, and then Release is timed: it must give up
// within the injector's stated bound (250 ms), while another thread's table operations go on.
#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/ThreadPool.h>
#include <tavik_win32/sim/User32.h>

#include "BenchSupport.h"
#include "tavik/TouchInjectorWin8.h"

namespace {

using tavik::bench::Clock;
using tavik::bench::Nanoseconds;

constexpr int contactCount = 10;
constexpr int framesPerRepetition = 1000;
constexpr int warmupFrames = 50;
// Each side gets a frame every millisecond: each frame finds the delivery of the last one done,
// as frames of a sensor scanning 125 to 1000 times a second do.
constexpr std::chrono::microseconds turnSpacing{250};
// The timed frame of a refusal turn follows the troubled one by about a retry's pause, so that
// it meets the delivery in the middle of its retries or its restart.
constexpr std::chrono::microseconds intoTheTrouble{60};
// Every refusal turn meets one: a not-ready burst, and every third a time-out.
constexpr int notReadyBurst = 3;
constexpr int timeoutEvery = 3;

LONG X(int contact, int frame) {
    return 100 + contact * 150 + frame % 64;
}
LONG Y(int contact, int frame) {
    return 200 + contact * 50 + (frame * 3) % 64;
}

VOID CALLBACK Nothing(PTP_CALLBACK_INSTANCE, PVOID) {}

void HandOver(benchmark::State& state) {
    tavik::sim::Reset();
    tavik::sim::SetTouchInjectionRecording(false);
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
    std::vector<POINTER_TOUCH_INFO> table(contactCount);

    for (auto _ : state) {
        std::vector<double> handovers;
        std::vector<double> threads;
        std::vector<double> wakes;
        std::vector<double> troubled;
        uint64_t allocations = 0;
        uint64_t wakeAllocations = 0;
        // Every timed inject_touches, by whether it submitted work to the pool.
        uint64_t submittingAllocations = 0;
        uint64_t submittingCalls = 0;
        uint64_t otherAllocations = 0;
        uint64_t otherCalls = 0;
        const auto attribute = [&](size_t submissionsBefore, uint64_t allocated) {
            if (tavik::sim::ThreadPoolSubmissions() != submissionsBefore) {
                submittingAllocations += allocated;
                ++submittingCalls;
            } else {
                otherAllocations += allocated;
                ++otherCalls;
            }
        };
        tavik::bench::Pacer pacer(turnSpacing);
        for (int frame = 1 - warmupFrames; frame <= framesPerRepetition; ++frame) {
            if (frame == 1) {
                // Steady state from here: the pool and the simulated system have warmed up.
                handovers.clear();
                threads.clear();
                wakes.clear();
                troubled.clear();
                allocations = wakeAllocations = 0;
                submittingAllocations = submittingCalls = otherAllocations = otherCalls = 0;
            }
            pacer.Wait();
            for (int id = 0; id < contactCount; ++id)
                injector->update_touch_abs(id, X(id, frame), Y(id, frame), false);
            size_t submissionsBefore = tavik::sim::ThreadPoolSubmissions();
            const uint64_t allocatedBefore = tavik::bench::ThreadAllocations();
            Clock::time_point start = Clock::now();
            injector->inject_touches();
            Clock::time_point end = Clock::now();
            allocations += tavik::bench::ThreadAllocations() - allocatedBefore;
            attribute(submissionsBefore, tavik::bench::ThreadAllocations() - allocatedBefore);
            handovers.push_back(Nanoseconds(start, end));
            tavik::sim::WaitForThreadPoolIdle();

            pacer.Wait();
            for (int id = 0; id < contactCount; ++id) {
                table[static_cast<size_t>(id)].pointerInfo.ptPixelLocation.x = X(id, frame);
                table[static_cast<size_t>(id)].pointerInfo.ptPixelLocation.y = Y(id, frame);
            }
            start = Clock::now();
            std::future<void> delivery = std::async(
                std::launch::async, [frameCopy = table] { benchmark::DoNotOptimize(frameCopy); });
            end = Clock::now();
            threads.push_back(Nanoseconds(start, end));
            delivery = std::future<void>(); // waits for the thread: not the caller's hand-over

            pacer.Wait();
            uint64_t allocatedFrom = tavik::bench::ThreadAllocations();
            start = Clock::now();
            TrySubmitThreadpoolCallback(&Nothing, nullptr, nullptr);
            end = Clock::now();
            wakeAllocations += tavik::bench::ThreadAllocations() - allocatedFrom;
            wakes.push_back(Nanoseconds(start, end));
            tavik::sim::WaitForThreadPoolIdle();

            pacer.Wait();
            if (frame % timeoutEvery == 0) {
                tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_TIMEOUT);
            } else {
                for (int i = 0; i < notReadyBurst; ++i)
                    tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_NOT_READY);
            }
            for (int id = 0; id < contactCount; ++id)
                injector->update_touch_abs(id, X(id, frame) + 1, Y(id, frame), false);
            injector->inject_touches();
            const Clock::time_point troubleAt = Clock::now() + intoTheTrouble;
            while (Clock::now() < troubleAt) {
            }
            for (int id = 0; id < contactCount; ++id)
                injector->update_touch_abs(id, X(id, frame), Y(id, frame), false);
            submissionsBefore = tavik::sim::ThreadPoolSubmissions();
            allocatedFrom = tavik::bench::ThreadAllocations();
            start = Clock::now();
            injector->inject_touches();
            end = Clock::now();
            attribute(submissionsBefore, tavik::bench::ThreadAllocations() - allocatedFrom);
            troubled.push_back(Nanoseconds(start, end));
            tavik::sim::WaitForThreadPoolIdle();
        }
        const double handover = tavik::bench::Summarise(state, "handover", handovers);
        const double thread = tavik::bench::Summarise(state, "thread", threads);
        const double wake = tavik::bench::Summarise(state, "wake", wakes);
        tavik::bench::Summarise(state, "troubled", troubled);
        state.SetIterationTime(handover * 1e-9);
        tavik::bench::SetRatio(state, "vs_thread", handover, thread);
        tavik::bench::SetRatio(state, "vs_wake", handover, wake);
        tavik::bench::SetRatio(state, "troubled_p99_vs_quiet",
                               tavik::bench::Percentile(troubled, 0.99),
                               tavik::bench::Percentile(handovers, 0.99));
        tavik::bench::SetRatio(state, "wake_vs_thread", wake, thread);
        const auto perFrame = [](uint64_t count) {
            return static_cast<double>(count) / static_cast<double>(framesPerRepetition);
        };
        state.counters["allocs"] = perFrame(allocations);
        state.counters["wake_allocs"] = perFrame(wakeAllocations);
        const auto perCall = [](uint64_t count, uint64_t calls) {
            return calls == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(calls);
        };
        state.counters["submitting_allocs"] = perCall(submittingAllocations, submittingCalls);
        state.counters["other_allocs"] = perCall(otherAllocations, otherCalls);
    }
    // Cleared and delivered before the release, which would otherwise race the closing frames.
    injector->clear_touches();
    tavik::sim::WaitForThreadPoolIdle();
    injector->Release();
    // Only the scripted refusals: the system's own checks refuse nothing.
    const tavik::sim::TouchInjectionCounts counts = tavik::sim::TouchInjectionCounters();
    if (counts.refusedInvalidParameter + counts.refusedAccessDenied + counts.refusedOther != 0 ||
        !tavik::sim::ActiveTouchPointers().empty())
        state.SkipWithError("the simulated system refused frames, or holds pointers at the end");
    injector.reset();
    tavik::sim::Reset();
}

BENCHMARK(HandOver)->Iterations(1)->Repetitions(5)->UseManualTime()->ReportAggregatesOnly(true);

// A slow system and a host that keeps handing frames over: what the host's thread allocates per
// frame, table operations and hand-over together, while the queue fills and stays full.
constexpr double slowCallMs = 2.0;
constexpr int backlogFrames = 2000;
constexpr std::chrono::microseconds backlogSpacing{250};
constexpr int tappingId = contactCount; // the eleventh finger, down and up in turn

void Backlog(benchmark::State& state) {
    tavik::sim::Reset();
    tavik::sim::SetTouchInjectionRecording(false);
    std::shared_ptr<orvo::pc::tavik::ITouchInjector> injector =
        orvo::pc::tavik::TouchInjectorWin8::InitializeWin8TouchInjector();
    if (!injector) {
        state.SkipWithError("the injector's factory failed");
        return;
    }
    const auto* counted = dynamic_cast<const orvo::pc::tavik::TouchInjectorWin8*>(injector.get());
    for (int id = 0; id < contactCount; ++id)
        injector->add_touch(id, X(id, 0), Y(id, 0), false);
    injector->inject_touches();
    tavik::sim::WaitForThreadPoolIdle();
    tavik::sim::SetInjectTouchInputDuration(slowCallMs);

    for (auto _ : state) {
        const uint64_t handedOverBefore = counted->FramesHandedOver();
        const uint64_t droppedBefore = counted->FramesDropped();
        uint64_t allocations = 0;
        std::vector<double> handovers;
        handovers.reserve(backlogFrames);
        tavik::bench::Pacer pacer(backlogSpacing);
        for (int frame = 1; frame <= backlogFrames; ++frame) {
            pacer.Wait();
            const uint64_t allocatedBefore = tavik::bench::ThreadAllocations();
            for (int id = 0; id < contactCount; ++id)
                injector->update_touch_abs(id, X(id, frame), Y(id, frame), false);
            if (frame % 2 == 1)
                injector->add_touch(tappingId, X(tappingId, frame), Y(tappingId, frame), false);
            else
                injector->remove_touch(tappingId);
            const Clock::time_point start = Clock::now();
            injector->inject_touches();
            const Clock::time_point end = Clock::now();
            allocations += tavik::bench::ThreadAllocations() - allocatedBefore;
            handovers.push_back(Nanoseconds(start, end));
        }
        const double handover = tavik::bench::Summarise(state, "backlog_handover", handovers);
        state.SetIterationTime(handover * 1e-9);
        state.counters["backlog_allocs"] =
            static_cast<double>(allocations) / static_cast<double>(backlogFrames);
        state.counters["backlog_dropped"] =
            static_cast<double>(counted->FramesDropped() - droppedBefore);
        state.counters["backlog_handed_over"] =
            static_cast<double>(counted->FramesHandedOver() - handedOverBefore);
        // The backlog drains at the system's own pace before the next repetition.
        tavik::sim::SetInjectTouchInputDuration(0);
        tavik::sim::WaitForThreadPoolIdle();
        tavik::sim::SetInjectTouchInputDuration(slowCallMs);
    }
    tavik::sim::SetInjectTouchInputDuration(0);
    injector->clear_touches();
    tavik::sim::WaitForThreadPoolIdle();
    injector->Release();
    if (!tavik::sim::ActiveTouchPointers().empty())
        state.SkipWithError("the simulated system holds pointers at the end");
    injector.reset();
    tavik::sim::Reset();
}

BENCHMARK(Backlog)->Iterations(1)->Repetitions(3)->UseManualTime()->ReportAggregatesOnly(true);

// Every call answers ERROR_NOT_READY: 5,000 frames are handed over, then Release is timed while
// another thread keeps updating the table (it must not wait for Release).
constexpr int stormFrames = 5000;
constexpr int stormAnswers = 100000; // more than any retries within the bound can use
constexpr double releaseBoundMs =
    static_cast<double>(orvo::pc::tavik::TouchInjectorWin8::releaseBoundMilliseconds);

void ReleaseInStorm(benchmark::State& state) {
    for (auto _ : state) {
        tavik::sim::Reset();
        tavik::sim::SetTouchInjectionRecording(false);
        std::shared_ptr<orvo::pc::tavik::ITouchInjector> injector =
            orvo::pc::tavik::TouchInjectorWin8::InitializeWin8TouchInjector();
        if (!injector) {
            state.SkipWithError("the injector's factory failed");
            return;
        }
        for (int id = 0; id < contactCount; ++id)
            injector->add_touch(id, X(id, 0), Y(id, 0), false);
        injector->inject_touches();
        tavik::sim::WaitForThreadPoolIdle();
        for (int i = 0; i < stormAnswers; ++i)
            tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_NOT_READY);
        for (int frame = 1; frame <= stormFrames; ++frame) {
            for (int id = 0; id < contactCount; ++id)
                injector->update_touch_abs(id, X(id, frame), Y(id, frame), false);
            injector->inject_touches();
        }
        std::atomic<bool> released{false};
        std::atomic<double> longestTableCall{0};
        std::thread other([&] {
            // Another contact of the host's: its table operations must go on during Release.
            double longest = 0;
            for (int frame = 0; !released.load(); ++frame) {
                const Clock::time_point start = Clock::now();
                injector->update_touch_abs(0, X(0, frame), Y(0, frame), false);
                longest = std::max(longest, Nanoseconds(start, Clock::now()));
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            longestTableCall.store(longest);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const Clock::time_point start = Clock::now();
        injector->Release();
        const Clock::time_point end = Clock::now();
        released.store(true);
        other.join();
        const double releaseMs = Nanoseconds(start, end) * 1e-6;
        state.SetIterationTime(releaseMs * 1e-3);
        state.counters["release_ms"] = releaseMs;
        state.counters["release_vs_bound"] = releaseMs / releaseBoundMs;
        state.counters["table_call_during_release_max_ns"] = longestTableCall.load();
        injector.reset();
    }
    tavik::sim::Reset();
}

BENCHMARK(ReleaseInStorm)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tavik::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto c = [&](const char* key) {
        const auto found = reporter.counters.find(std::string("HandOver/") + key);
        return found == reporter.counters.end() ? 0.0 : found->second;
    };
    std::printf("handover: a frame a millisecond for each; medians (p99) in ns of the caller's "
                "cost\n");
    std::printf("handover: inject_touches with %d contacts %.0f (%.0f), %.2f allocations on the "
                "caller\n",
                contactCount, c("handover_p50_ns"), c("handover_p99_ns"), c("allocs"));
    std::printf("handover: a thread per frame (std::async) %.0f (%.0f)\n", c("thread_p50_ns"),
                c("thread_p99_ns"));
    std::printf("handover: waking a pool worker alone %.0f (%.0f), %.3f of a thread per frame: "
                "the floor of any hand-over to a pool that sleeps\n",
                c("wake_p50_ns"), c("wake_p99_ns"), c("wake_vs_thread"));
    std::printf("handover: inject_touches while a delivery meets not-ready bursts and time-outs "
                "%.0f (%.0f)\n",
                c("troubled_p50_ns"), c("troubled_p99_ns"));
    // A hand-over submits work only when no delivery is under way: the allocations of the
    // submission itself are the pool's, and show in waking a worker alone as well.
    std::printf("handover: allocations on the caller per call: waking a pool worker alone %.3f; "
                "inject_touches that submitted work %.3f, that found a delivery under way %.3f\n",
                c("wake_allocs"), c("submitting_allocs"), c("other_allocs"));
    tavik::bench::Ratio("handover_vs_thread_per_task", c("vs_thread"), "<=", 0.05);
    tavik::bench::Ratio("handover_vs_pool_wakeup", c("vs_wake"), "<=", 1.25);
    tavik::bench::Ratio("injector_allocations_per_frame", c("allocs"), "==", 0);
    tavik::bench::Ratio("handover_p99_during_refusals", c("troubled_p99_vs_quiet"), "<=", 2);
    const auto b = [&](const char* key) {
        const auto found = reporter.counters.find(std::string("Backlog/") + key);
        return found == reporter.counters.end() ? -1.0 : found->second;
    };
    const auto r = [&](const char* key) {
        const auto found = reporter.counters.find(std::string("ReleaseInStorm/") + key);
        return found == reporter.counters.end() ? -1.0 : found->second;
    };
    std::printf("handover: with every call taking %.0f ms, a frame every %lld us: inject_touches "
                "%.0f (%.0f), %.0f of %.0f frames lost to the full queue, %.3f allocations on the "
                "caller per frame\n",
                slowCallMs, static_cast<long long>(backlogSpacing.count()),
                b("backlog_handover_p50_ns"), b("backlog_handover_p99_ns"), b("backlog_dropped"),
                b("backlog_handed_over"), b("backlog_allocs"));
    std::printf("handover: Release while every call answers not-ready %.1f ms (bound %.0f ms); "
                "another thread's table call meanwhile at most %.0f ns\n",
                r("release_ms"), releaseBoundMs, r("table_call_during_release_max_ns"));
    tavik::bench::Ratio("injector_allocations_per_frame_backlog", b("backlog_allocs"), "==", 0);
    tavik::bench::Ratio("release_ms_during_storm", r("release_vs_bound"), "<=", 1);
    return 0;
}
