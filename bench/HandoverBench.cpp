// What a host thread pays to hand a frame over: inject_touches with ten contacts on the
// simulated system, against the floor under any hand-over to a pool that sleeps between frames
// (submitting an empty callback, which is all waking a worker).
//
// Each turn of a repetition takes these steps, each a paced slot apart, so that all of them meet
// the machine in the same state (on a virtual machine the cost of a wake-up drifts with the
// host's load from one second to the next):
// - a change of contacts now and then (an eleventh finger's touch-down, its lift, a clear and the
//   ten touch-downs after it), untimed, its allocations counted;
// - the quiet hand-over: ten moves, inject_touches timed on the caller, the delivery done before
//   the next step, so that it submits to a sleeping pool;
// - starting a thread per frame (std::async, which starts a new thread for every call with this
//   standard library), timed from call to the future's return: for information;
// - waking a pool worker alone (an empty callback submitted);
// - a quiet hand-over that submits nothing: a frame handed over right after another, while that
//   one's delivery is submitted or under way and the system is quick;
// - a hand-over while the delivery meets trouble: every InjectTouchInput takes 2 ms (the
//   machine's slow-call knob, outside its lock), a frame whose delivery is scripted to meet a
//   not-ready burst (three refusals, each retried after 0.1 ms) or a time-out (a restart, the
//   frame afresh) goes first, and the timed frame is handed over once that delivery is inside
//   its 2 ms call. Only hand-overs that met the delivery so (the pool's submission count unchanged
//   across the call) are kept, and their 99th percentile is set against that of the quiet ones
//   that submit nothing either: a hand-over must not wait for the system, whatever it is doing.
// Allocations on the caller's thread are counted in every step that touches the injector, table
// operations included, and summed over every repetition.
//
// Two more runs meet a system in trouble for good. In the first, every InjectTouchInput takes
// 2 ms while the host hands a frame over every 250 µs, a tap of an eleventh finger every other
// frame among ten moving ones, so that frames cannot merge and the queue fills up and stays full:
// the host's thread must allocate nothing, in the table operations or the hand-over, however long
// the backlog. In the second, every call answers ERROR_NOT_READY while 5,000 frames are handed
// over, and then Release is timed: it must give up within the injector's stated bound (250 ms),
// while another thread's table operations go on.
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

using orvo::pc::tavik::ITouchInjector;
using tavik::bench::Clock;
using tavik::bench::Nanoseconds;

constexpr int contactCount = 10;
constexpr int extraId = contactCount; // the eleventh finger
const int turnsPerRepetition = tavik::bench::Sized(600, 40);
const int warmupTurns = tavik::bench::Sized(50, 5);
constexpr std::chrono::microseconds turnSpacing{250};
// The slow system of the troubled step and of the backlog.
constexpr double slowCallMs = 2.0;
// Every troubled turn meets a not-ready burst, and every third a time-out.
constexpr int notReadyBurst = 3;
constexpr int timeoutEvery = 3;

// Every host-thread allocation of the program's injector calls, with the frames handed over;
// and those the simulated machine made in its own calls meanwhile (the pool's queue growing).
tavik::bench::AllocationTally injectorAllocations;
uint64_t simulatedAllocations = 0;

// Counts the calling thread's allocations from construction to destruction: the program's own
// into the tally as `frames` frames, the machine's apart.
class CountedScope {
public:
    explicit CountedScope(tavik::bench::AllocationTally& into, int frameCount = 1)
        : tally(into), frames(frameCount) {
        tavik::bench::ClassifyThreadAllocations(true);
        own = tavik::bench::ThreadOwnAllocations();
        simulated = tavik::bench::ThreadSimulatedAllocations();
    }
    ~CountedScope() {
        tally.Add(tavik::bench::ThreadOwnAllocations() - own, static_cast<uint64_t>(frames));
        simulatedAllocations += tavik::bench::ThreadSimulatedAllocations() - simulated;
        tavik::bench::ClassifyThreadAllocations(false);
    }
    CountedScope(const CountedScope&) = delete;
    CountedScope& operator=(const CountedScope&) = delete;

private:
    tavik::bench::AllocationTally& tally;
    int frames;
    uint64_t own = 0;
    uint64_t simulated = 0;
};

LONG X(int contact, int frame) {
    return 100 + contact * 150 + frame % 64;
}
LONG Y(int contact, int frame) {
    return 200 + contact * 50 + (frame * 3) % 64;
}

VOID CALLBACK Nothing(PTP_CALLBACK_INSTANCE, PVOID) {}

// Runs `call` on the injector with this thread's allocations counted into the tally as `frames`
// frames.
template <typename Call> void Counted(int frames, Call call) {
    const CountedScope counted(injectorAllocations, frames);
    call();
}

void MoveAll(ITouchInjector& injector, int frame, LONG dx = 0) {
    for (int id = 0; id < contactCount; ++id)
        injector.update_touch_abs(id, X(id, frame) + dx, Y(id, frame), false);
}

// A timed hand-over: its cost in ns, whether it submitted work to the pool, its allocations
// counted.
struct Timed {
    double ns;
    bool submitted;
};
Timed TimedHandOver(ITouchInjector& injector) {
    const size_t submissions = tavik::sim::ThreadPoolSubmissions();
    Clock::time_point start;
    Clock::time_point end;
    double walked = 0;
    {
        const CountedScope counted(injectorAllocations);
        const double walkedBefore = tavik::bench::ThreadClassificationNs();
        start = Clock::now();
        injector.inject_touches();
        end = Clock::now();
        walked = tavik::bench::ThreadClassificationNs() - walkedBefore;
    }
    return Timed{Nanoseconds(start, end) - walked,
                 tavik::sim::ThreadPoolSubmissions() != submissions};
}

// The contacts change now and then: the eleventh finger comes down and lifts; the table is
// cleared and the ten come down again.
void ChangeContacts(ITouchInjector& injector, int turn) {
    if (turn % 10 == 0) {
        Counted(1, [&] {
            injector.add_touch(extraId, X(extraId, turn), Y(extraId, turn), false);
            injector.inject_touches();
        });
    } else if (turn % 10 == 1) {
        Counted(1, [&] {
            injector.remove_touch(extraId);
            injector.inject_touches();
        });
    } else if (turn % 50 == 25) {
        Counted(1, [&] { injector.clear_touches(); });
        Counted(1, [&] {
            for (int id = 0; id < contactCount; ++id)
                injector.add_touch(id, X(id, turn), Y(id, turn), false);
            injector.inject_touches();
        });
    } else {
        return;
    }
    tavik::sim::WaitForThreadPoolIdle();
}

void HandOver(benchmark::State& state) {
    tavik::sim::Reset();
    tavik::sim::SetTouchInjectionRecording(false);
    std::shared_ptr<ITouchInjector> injector =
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
        std::vector<double> quiet;
        std::vector<double> threads;
        std::vector<double> wakes;
        std::vector<double> quietFollowing;
        std::vector<double> troubled;
        uint64_t quietNotSubmitting = 0;
        uint64_t followingSubmitting = 0;
        uint64_t troubledSubmitting = 0;
        const tavik::bench::AllocationTally tallyBefore = injectorAllocations;
        tavik::bench::Pacer pacer(turnSpacing);
        for (int turn = 1 - warmupTurns; turn <= turnsPerRepetition; ++turn) {
            const bool counted = turn >= 1;
            pacer.Wait();
            ChangeContacts(*injector, turn);

            // The hand-over and the bare wake-up it is set against take turns at going first.
            Timed quietCall{0, false};
            double wakeNs = 0;
            for (int step = 0; step < 2; ++step) {
                pacer.Wait();
                if ((step == 0) == (turn % 2 == 0)) {
                    MoveAll(*injector, turn);
                    quietCall = TimedHandOver(*injector);
                } else {
                    const Clock::time_point start = Clock::now();
                    TrySubmitThreadpoolCallback(&Nothing, nullptr, nullptr);
                    const Clock::time_point end = Clock::now();
                    wakeNs = Nanoseconds(start, end);
                }
                tavik::sim::WaitForThreadPoolIdle();
            }

            pacer.Wait();
            for (int id = 0; id < contactCount; ++id) {
                table[static_cast<size_t>(id)].pointerInfo.ptPixelLocation.x = X(id, turn);
                table[static_cast<size_t>(id)].pointerInfo.ptPixelLocation.y = Y(id, turn);
            }
            Clock::time_point start = Clock::now();
            std::future<void> delivery = std::async(
                std::launch::async, [frameCopy = table] { benchmark::DoNotOptimize(frameCopy); });
            Clock::time_point end = Clock::now();
            const double threadNs = Nanoseconds(start, end);
            delivery = std::future<void>(); // waits for the thread: not the caller's hand-over

            pacer.Wait();
            MoveAll(*injector, turn, 1);
            Counted(1, [&] { injector->inject_touches(); });
            MoveAll(*injector, turn);
            const Timed following = TimedHandOver(*injector);
            tavik::sim::WaitForThreadPoolIdle();

            pacer.Wait();
            tavik::sim::SetInjectTouchInputDuration(slowCallMs);
            if (turn % timeoutEvery == 0) {
                tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_TIMEOUT);
            } else {
                for (int i = 0; i < notReadyBurst; ++i)
                    tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_NOT_READY);
            }
            MoveAll(*injector, turn, 1);
            const uint64_t callsBefore = tavik::sim::TouchInjectionCounters().injectCalls;
            Counted(1, [&] { injector->inject_touches(); });
            // Once the delivery is inside its slow call (or, in a broken injector, could not get
            // there within a call's time).
            const Clock::time_point giveUp = Clock::now() + std::chrono::milliseconds(5);
            while (tavik::sim::TouchInjectionCounters().injectCalls == callsBefore &&
                   Clock::now() < giveUp)
                std::this_thread::yield();
            MoveAll(*injector, turn);
            const Timed duringTrouble = TimedHandOver(*injector);
            tavik::sim::SetInjectTouchInputDuration(0);
            tavik::sim::WaitForThreadPoolIdle();

            if (!counted)
                continue;
            quiet.push_back(quietCall.ns);
            quietNotSubmitting += quietCall.submitted ? 0U : 1U;
            threads.push_back(threadNs);
            wakes.push_back(wakeNs);
            if (following.submitted)
                ++followingSubmitting;
            else
                quietFollowing.push_back(following.ns);
            if (duringTrouble.submitted)
                ++troubledSubmitting;
            else
                troubled.push_back(duringTrouble.ns);
        }
        const double handover = tavik::bench::Summarise(state, "handover", quiet);
        const double thread = tavik::bench::Summarise(state, "thread", threads);
        const double wake = tavik::bench::Summarise(state, "wake", wakes);
        tavik::bench::Summarise(state, "following", quietFollowing);
        tavik::bench::Summarise(state, "troubled", troubled);
        state.SetIterationTime(handover * 1e-9);
        tavik::bench::SetRatio(state, "vs_thread", handover, thread);
        tavik::bench::SetRatio(state, "vs_wake", handover, wake);
        tavik::bench::SetRatio(state, "troubled_p99_vs_following",
                               tavik::bench::Percentile(troubled, 0.99),
                               tavik::bench::Percentile(quietFollowing, 0.99));
        tavik::bench::SetRatio(state, "wake_vs_thread", wake, thread);
        state.counters["quiet_not_submitting"] = static_cast<double>(quietNotSubmitting);
        state.counters["following_submitting"] = static_cast<double>(followingSubmitting);
        state.counters["troubled_submitting"] = static_cast<double>(troubledSubmitting);
        state.counters["troubled_kept"] = static_cast<double>(troubled.size());
        state.counters["allocations"] =
            static_cast<double>(injectorAllocations.allocations - tallyBefore.allocations);
    }
    // Cleared and delivered before the release, which would otherwise race the closing frames.
    Counted(1, [&] { injector->clear_touches(); });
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

BENCHMARK(HandOver)
    ->Iterations(1)
    ->Repetitions(tavik::bench::Sized(5, 1))
    ->UseManualTime()
    ->ReportAggregatesOnly(true);

// A slow system and a host that keeps handing frames over: what the host's thread allocates per
// frame, table operations and hand-over together, while the queue fills and stays full.
const int backlogFrames = tavik::bench::Sized(2000, 200);
constexpr std::chrono::microseconds backlogSpacing{250};

tavik::bench::AllocationTally backlogAllocations;

void Backlog(benchmark::State& state) {
    tavik::sim::Reset();
    tavik::sim::SetTouchInjectionRecording(false);
    std::shared_ptr<ITouchInjector> injector =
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
        std::vector<double> handovers;
        handovers.reserve(static_cast<size_t>(backlogFrames));
        tavik::bench::Pacer pacer(backlogSpacing);
        for (int frame = 1; frame <= backlogFrames; ++frame) {
            pacer.Wait();
            const uint64_t allocatedBefore = backlogAllocations.allocations;
            Clock::time_point start;
            Clock::time_point end;
            {
                const CountedScope scope(backlogAllocations);
                MoveAll(*injector, frame);
                if (frame % 2 == 1)
                    injector->add_touch(extraId, X(extraId, frame), Y(extraId, frame), false);
                else
                    injector->remove_touch(extraId);
                start = Clock::now();
                injector->inject_touches();
                end = Clock::now();
            }
            injectorAllocations.Add(backlogAllocations.allocations - allocatedBefore);
            handovers.push_back(Nanoseconds(start, end));
        }
        const double handover = tavik::bench::Summarise(state, "backlog_handover", handovers);
        state.SetIterationTime(handover * 1e-9);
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

BENCHMARK(Backlog)
    ->Iterations(1)
    ->Repetitions(tavik::bench::Sized(3, 1))
    ->UseManualTime()
    ->ReportAggregatesOnly(true);

// Every call answers ERROR_NOT_READY: 5,000 frames are handed over, then Release is timed while
// another thread keeps updating the table (it must not wait for Release).
const int stormFrames = tavik::bench::Sized(5000, 500);
constexpr int stormAnswers = 100000; // more than any retries within the bound can use
constexpr double releaseBoundMs =
    static_cast<double>(orvo::pc::tavik::TouchInjectorWin8::releaseBoundMilliseconds);

void ReleaseInStorm(benchmark::State& state) {
    for (auto _ : state) {
        tavik::sim::Reset();
        tavik::sim::SetTouchInjectionRecording(false);
        std::shared_ptr<ITouchInjector> injector =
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
            MoveAll(*injector, frame);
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
    ->Repetitions(tavik::bench::Sized(5, 1))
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
    std::printf("handover: a turn of paced steps, %d turns a repetition; medians (p99) in ns of "
                "the caller's cost\n",
                turnsPerRepetition);
    std::printf("handover: inject_touches with %d contacts to a sleeping pool %.0f (%.0f); "
                "waking a pool worker alone %.0f (%.0f)\n",
                contactCount, c("handover_p50_ns"), c("handover_p99_ns"), c("wake_p50_ns"),
                c("wake_p99_ns"));
    std::printf("handover: a thread per frame (std::async) %.0f (%.0f); waking a pool worker is "
                "%.3f of it\n",
                c("thread_p50_ns"), c("thread_p99_ns"), c("wake_vs_thread"));
    std::printf("handover: inject_touches right after another, submitting nothing %.0f (%.0f); "
                "while the delivery is inside a %.0f ms call meeting not-ready bursts and "
                "time-outs %.0f (%.0f), %.0f kept, %.0f that submitted left out\n",
                c("following_p50_ns"), c("following_p99_ns"), slowCallMs, c("troubled_p50_ns"),
                c("troubled_p99_ns"), c("troubled_kept"), c("troubled_submitting"));
    const auto b = [&](const char* key) {
        const auto found = reporter.counters.find(std::string("Backlog/") + key);
        return found == reporter.counters.end() ? -1.0 : found->second;
    };
    const auto r = [&](const char* key) {
        const auto found = reporter.counters.find(std::string("ReleaseInStorm/") + key);
        return found == reporter.counters.end() ? -1.0 : found->second;
    };
    std::printf("handover: with every call taking %.0f ms, a frame every %lld us: inject_touches "
                "%.0f (%.0f), %.0f of %.0f frames lost to the full queue\n",
                slowCallMs, static_cast<long long>(backlogSpacing.count()),
                b("backlog_handover_p50_ns"), b("backlog_handover_p99_ns"), b("backlog_dropped"),
                b("backlog_handed_over"));
    std::printf("handover: Release while every call answers not-ready %.1f ms (bound %.0f ms); "
                "another thread's table call meanwhile at most %.0f ns\n",
                r("release_ms"), releaseBoundMs, r("table_call_during_release_max_ns"));
    std::printf("handover: %llu allocations on the caller's thread over %llu frames of every "
                "repetition (moves, touch-downs, lifts, clears, backlog), %llu of them in the "
                "backlog's %llu; besides, %llu inside the simulated machine's calls\n",
                static_cast<unsigned long long>(injectorAllocations.allocations),
                static_cast<unsigned long long>(injectorAllocations.frames),
                static_cast<unsigned long long>(backlogAllocations.allocations),
                static_cast<unsigned long long>(backlogAllocations.frames),
                static_cast<unsigned long long>(simulatedAllocations));
    tavik::bench::Info(
        "handover_vs_thread_per_task", c("vs_thread"),
        "a goal no more: no hand-over to a sleeping thread costs less than a wake-up");
    tavik::bench::Ratio("handover_vs_pool_wakeup", c("vs_wake"), "<=", 1.1);
    tavik::bench::Ratio("handover_p99_during_refusals", c("troubled_p99_vs_following"), "<=", 2);
    tavik::bench::Ratio("injector_allocations_per_frame", injectorAllocations.PerFrame(), "==", 0);
    tavik::bench::Ratio("injector_allocations_per_frame_backlog", backlogAllocations.PerFrame(),
                        "==", 0);
    tavik::bench::Ratio("release_ms_during_storm", r("release_vs_bound"), "<=", 1);
    return 0;
}
