// The thread pool's behaviours that the injector relies on, as Microsoft documents them: one
// table, run on Wine's pool by the smoke test (smoke_pool.cpp) and on the simulated pool by the
// Linux tests (tests/win32sim/ThreadPoolBehaviourTest.cpp), so that a disagreement between the
// two is named. Both sides offer the same calls, so the scenarios are one code; a side supplies
// only what differs (PoolSide). Time: the scenarios wait with Sleep, which is real under Wine and
// virtual on the simulated machine (where a timer fires, and its callback runs, as the clock
// passes its due time); they wait for another thread's doing by yielding, bounded by a real-time
// guard that only keeps a broken side from hanging.
//
// What Microsoft documents, row by row:
// - TrySubmitThreadpoolCallback "requests that a thread pool worker thread call the specified
//   callback function": TRUE, and the callback runs on a worker with its context; FALSE, with
//   GetLastError, when it fails, and then nothing runs.
// - FreeLibraryWhenCallbackReturns: "the DLL that the thread pool will unload when the current
//   callback completes".
// - SetThreadpoolTimer: a negative due time is relative (100 ns units); "if the due time ... is
//   zero, the timer expires immediately"; a period of zero signals once; setting the timer
//   "cancels the previous timer, if any"; with a null due time the timer "will cease to queue new
//   callbacks".
// - WaitForThreadpoolTimerCallbacks "waits for outstanding timer callbacks to complete".
// - CloseThreadpoolTimer: "the timer object is freed asynchronously after the outstanding
//   callback functions complete": closing does not wait for them.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <tavik_win32.h>

namespace tavik::pool {

// What differs between Wine's pool and the simulated one.
class PoolSide {
public:
    virtual ~PoolSide() = default;
    // A reference to a module that nothing else holds, and whether any reference to it is held.
    virtual HMODULE LoadProbe() = 0;
    virtual bool ProbeLoaded() = 0;
    // Makes later submissions fail with `error` (0: succeed again); false where a program cannot
    // make the pool refuse.
    virtual bool RefuseSubmissions(DWORD error) = 0;
};

// One thing a row saw, beside what Windows documents.
struct Fact {
    const char* what;
    long long seen;
    long long documented;
};
using Facts = std::vector<Fact>;

enum class Scenario {
    SubmitAndRun,
    OutlivesItsSubmitter,
    SeveralAtOnce,
    FreeLibraryWhenCallbackReturns,
    RefusedSubmission,
    TimerFiresOnce,
    TimerDueNow,
    TimerSetAgain,
    TimerSetFromItsCallback,
    TimerSubmitsWork,
    TimerCancelled,
    WaitForRunningCallback,
    CloseWhileRunning,
};

struct Behaviour {
    Scenario scenario;
    const char* name; // for a test's name
    const char* what;
};

inline const Behaviour behaviours[] = {
    {Scenario::SubmitAndRun, "SubmitAndRun",
     "a submitted callback runs once, on a worker thread, with its context"},
    {Scenario::OutlivesItsSubmitter, "OutlivesItsSubmitter",
     "a callback runs to its end after the thread that submitted it has ended"},
    {Scenario::SeveralAtOnce, "SeveralAtOnce", "two callbacks run at the same time"},
    {Scenario::FreeLibraryWhenCallbackReturns, "FreeLibraryWhenCallbackReturns",
     "a module given to FreeLibraryWhenCallbackReturns stays loaded while the callback runs and "
     "is freed once it has returned"},
    {Scenario::RefusedSubmission, "RefusedSubmission",
     "a refused submission returns FALSE with its error and runs nothing"},
    {Scenario::TimerFiresOnce, "TimerFiresOnce",
     "a timer set 100 ms ahead with no period fires once, not before"},
    {Scenario::TimerDueNow, "TimerDueNow", "a timer with a due time of zero fires at once"},
    {Scenario::TimerSetAgain, "TimerSetAgain",
     "setting a timer again replaces its earlier setting"},
    {Scenario::TimerSetFromItsCallback, "TimerSetFromItsCallback",
     "a timer set again from its own callback fires again"},
    {Scenario::TimerSubmitsWork, "TimerSubmitsWork",
     "a callback submitted from a timer's callback runs"},
    {Scenario::TimerCancelled, "TimerCancelled",
     "a null due time, the documented wait and close: no callback comes"},
    {Scenario::WaitForRunningCallback, "WaitForRunningCallback",
     "WaitForThreadpoolTimerCallbacks returns once the running callback has returned"},
    {Scenario::CloseWhileRunning, "CloseWhileRunning",
     "CloseThreadpoolTimer returns while its callback runs, which then runs to its end"},
};

namespace detail {

// Yields until `done()` holds: true then, false after 5 s of real time (a guard, not a timing).
template <typename Done> bool Eventually(Done done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// A relative due time, in the 100 ns units of a FILETIME (negative: from now).
inline FILETIME In(LONGLONG ms) {
    const auto bits = static_cast<unsigned long long>(-ms * 10000);
    return FILETIME{static_cast<DWORD>(bits & 0xFFFFFFFFULL), static_cast<DWORD>(bits >> 32)};
}

// What a callback of a row shares with it.
struct Shared {
    std::atomic<int> runs{0};
    std::atomic<int> arrived{0};
    std::atomic<bool> started{false};
    std::atomic<bool> go{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> sawOther{false};
    std::atomic<bool> instanceGiven{false};
    std::atomic<bool> contextKept{false};
    std::atomic<bool> onOtherThread{false};
    std::atomic<bool> afterSubmitter{false};
    std::atomic<bool> submitterGone{false};
    std::thread::id caller = std::this_thread::get_id();
    HMODULE module = nullptr;
    PTP_TIMER timer = nullptr;
};

inline VOID CALLBACK Counting(PTP_CALLBACK_INSTANCE instance, PVOID context) {
    auto* shared = static_cast<Shared*>(context);
    shared->instanceGiven = instance != nullptr;
    shared->contextKept = true;
    shared->onOtherThread = std::this_thread::get_id() != shared->caller;
    ++shared->runs;
}

inline VOID CALLBACK AfterItsSubmitter(PTP_CALLBACK_INSTANCE, PVOID context) {
    auto* shared = static_cast<Shared*>(context);
    Eventually([&] { return shared->submitterGone.load(); });
    shared->afterSubmitter = shared->submitterGone.load();
    shared->finished = true;
}

inline VOID CALLBACK Meeting(PTP_CALLBACK_INSTANCE, PVOID context) {
    auto* shared = static_cast<Shared*>(context);
    ++shared->arrived;
    if (Eventually([&] { return shared->arrived.load() == 2; }))
        shared->sawOther = true;
    ++shared->runs;
}

inline VOID CALLBACK HoldingAModule(PTP_CALLBACK_INSTANCE instance, PVOID context) {
    auto* shared = static_cast<Shared*>(context);
    FreeLibraryWhenCallbackReturns(instance, shared->module);
    shared->started = true;
    Eventually([&] { return shared->go.load(); });
    shared->finished = true;
}

inline VOID CALLBACK TimerCounting(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER) {
    ++static_cast<Shared*>(context)->runs;
}

inline VOID CALLBACK TimerSettingItself(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER timer) {
    auto* shared = static_cast<Shared*>(context);
    if (++shared->runs == 1) {
        FILETIME due = In(20);
        SetThreadpoolTimer(timer, &due, 0, 0);
    }
}

inline VOID CALLBACK TimerSubmitting(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER) {
    auto* shared = static_cast<Shared*>(context);
    shared->caller = std::this_thread::get_id();
    shared->started = TrySubmitThreadpoolCallback(&Counting, shared, nullptr) != FALSE;
}

inline VOID CALLBACK TimerHolding(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER) {
    auto* shared = static_cast<Shared*>(context);
    shared->started = true;
    Eventually([&] { return shared->go.load(); });
    // Lingers a little after being let go: a wait that does not wait returns before it ends.
    for (int i = 0; i < 2000; ++i)
        std::this_thread::yield();
    shared->finished = true;
}

// The documented close: no new callbacks, the queued ones cancelled, the running one waited for.
inline void CloseTimer(PTP_TIMER timer) {
    SetThreadpoolTimer(timer, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(timer, TRUE);
    CloseThreadpoolTimer(timer);
}

inline Facts RunTimer(Scenario scenario, Shared& shared) {
    PTP_TIMER_CALLBACK callback = &TimerCounting;
    if (scenario == Scenario::TimerSetFromItsCallback)
        callback = &TimerSettingItself;
    else if (scenario == Scenario::TimerSubmitsWork)
        callback = &TimerSubmitting;
    else if (scenario == Scenario::WaitForRunningCallback ||
             scenario == Scenario::CloseWhileRunning)
        callback = &TimerHolding;
    PTP_TIMER timer = CreateThreadpoolTimer(callback, &shared, nullptr);
    Facts facts{{"created", timer != nullptr, 1}};
    if (timer == nullptr)
        return facts;
    FILETIME now{0, 0};
    switch (scenario) {
    case Scenario::TimerFiresOnce: {
        FILETIME due = In(100);
        SetThreadpoolTimer(timer, &due, 0, 0);
        Sleep(20);
        facts.push_back({"callbacks 20 ms after setting", shared.runs.load(), 0});
        Sleep(380);
        facts.push_back({"callbacks 400 ms after setting", shared.runs.load(), 1});
        Sleep(200);
        facts.push_back({"callbacks 600 ms after setting", shared.runs.load(), 1});
        break;
    }
    case Scenario::TimerDueNow:
        SetThreadpoolTimer(timer, &now, 0, 0);
        facts.push_back({"fired", Eventually([&] { return shared.runs.load() == 1; }) ? 1 : 0, 1});
        break;
    case Scenario::TimerSetAgain: {
        FILETIME first = In(50);
        FILETIME second = In(300);
        SetThreadpoolTimer(timer, &first, 0, 0);
        SetThreadpoolTimer(timer, &second, 0, 0);
        Sleep(150);
        facts.push_back(
            {"callbacks at 150 ms (the first setting's 50 ms passed)", shared.runs.load(), 0});
        Sleep(400);
        facts.push_back(
            {"callbacks at 550 ms (the second setting's 300 ms passed)", shared.runs.load(), 1});
        break;
    }
    case Scenario::TimerSetFromItsCallback: {
        FILETIME due = In(20);
        SetThreadpoolTimer(timer, &due, 0, 0);
        Sleep(300);
        facts.push_back({"callbacks", shared.runs.load(), 2});
        break;
    }
    case Scenario::TimerSubmitsWork:
        SetThreadpoolTimer(timer, &now, 0, 0);
        facts.push_back({"work submitted and run",
                         Eventually([&] { return shared.runs.load() == 1; }) && shared.started, 1});
        break;
    case Scenario::TimerCancelled: {
        FILETIME due = In(50);
        SetThreadpoolTimer(timer, &due, 0, 0);
        SetThreadpoolTimer(timer, nullptr, 0, 0);
        WaitForThreadpoolTimerCallbacks(timer, TRUE);
        CloseThreadpoolTimer(timer);
        Sleep(200);
        facts.push_back({"callbacks", shared.runs.load(), 0});
        return facts;
    }
    case Scenario::WaitForRunningCallback: {
        SetThreadpoolTimer(timer, &now, 0, 0);
        facts.push_back({"callback started", Eventually([&] { return shared.started.load(); }), 1});
        shared.go = true;
        WaitForThreadpoolTimerCallbacks(timer, FALSE);
        facts.push_back({"callback returned when the wait returned", shared.finished.load(), 1});
        break;
    }
    case Scenario::CloseWhileRunning: {
        SetThreadpoolTimer(timer, &now, 0, 0);
        facts.push_back({"callback started", Eventually([&] { return shared.started.load(); }), 1});
        SetThreadpoolTimer(timer, nullptr, 0, 0);
        CloseThreadpoolTimer(timer);
        facts.push_back({"close returned while the callback ran", !shared.finished.load(), 1});
        shared.go = true;
        facts.push_back({"callback ran to its end after the close",
                         Eventually([&] { return shared.finished.load(); }), 1});
        return facts;
    }
    default:
        break;
    }
    CloseTimer(timer);
    return facts;
}

} // namespace detail

// Runs one row's scenario on `side`: what it saw and what Windows documents.
inline Facts Run(Scenario scenario, PoolSide& side) {
    using namespace detail;
    Shared shared;
    switch (scenario) {
    case Scenario::SubmitAndRun: {
        const BOOL submitted = TrySubmitThreadpoolCallback(&Counting, &shared, nullptr);
        const bool ran = Eventually([&] { return shared.runs.load() == 1; });
        Sleep(50);
        return {
            {"submitted", submitted != FALSE, 1},
            {"ran", ran, 1},
            {"runs", shared.runs.load(), 1},
            {"on another thread than its submitter's", shared.onOtherThread.load(), 1},
            {"given an instance and its context", shared.instanceGiven && shared.contextKept, 1}};
    }
    case Scenario::OutlivesItsSubmitter: {
        std::atomic<BOOL> submitted{FALSE};
        std::thread([&] {
            submitted = TrySubmitThreadpoolCallback(&AfterItsSubmitter, &shared, nullptr);
        }).join();
        shared.submitterGone = true;
        return {{"submitted", submitted.load() != FALSE, 1},
                {"ran to its end", Eventually([&] { return shared.finished.load(); }), 1},
                {"ran on after its submitter had ended", shared.afterSubmitter.load(), 1}};
    }
    case Scenario::SeveralAtOnce: {
        const bool submitted = TrySubmitThreadpoolCallback(&Meeting, &shared, nullptr) &&
                               TrySubmitThreadpoolCallback(&Meeting, &shared, nullptr);
        const bool ran = Eventually([&] { return shared.runs.load() == 2; });
        return {{"submitted", submitted, 1},
                {"both ran", ran, 1},
                {"each met the other running", shared.sawOther.load(), 1}};
    }
    case Scenario::FreeLibraryWhenCallbackReturns: {
        shared.module = side.LoadProbe();
        if (shared.module == nullptr)
            return {{"probe module loaded", 0, 1}};
        // The callback takes over this reference.
        const BOOL submitted = TrySubmitThreadpoolCallback(&HoldingAModule, &shared, nullptr);
        const bool started = Eventually([&] { return shared.started.load(); });
        const bool loadedWhileRunning = side.ProbeLoaded();
        shared.go = true;
        const bool returned = Eventually([&] { return shared.finished.load(); });
        return {{"submitted", submitted != FALSE, 1},
                {"callback started", started, 1},
                {"module loaded while the callback ran", loadedWhileRunning, 1},
                {"module freed after the callback returned",
                 returned && Eventually([&] { return !side.ProbeLoaded(); }), 1}};
    }
    case Scenario::RefusedSubmission: {
        if (!side.RefuseSubmissions(ERROR_NOT_ENOUGH_MEMORY))
            return {};
        SetLastError(ERROR_SUCCESS);
        const BOOL submitted = TrySubmitThreadpoolCallback(&Counting, &shared, nullptr);
        const DWORD error = GetLastError();
        side.RefuseSubmissions(ERROR_SUCCESS);
        Sleep(50);
        return {{"submitted", submitted != FALSE, 0},
                {"last error ERROR_NOT_ENOUGH_MEMORY", error == ERROR_NOT_ENOUGH_MEMORY, 1},
                {"runs", shared.runs.load(), 0}};
    }
    default:
        return RunTimer(scenario, shared);
    }
}

// Empty when every fact is as documented; otherwise each one that differs.
inline std::string Differences(const Facts& facts) {
    std::string differences;
    for (const Fact& fact : facts)
        if (fact.seen != fact.documented)
            differences += std::string(differences.empty() ? "" : ", ") + fact.what + " " +
                           std::to_string(fact.seen) + " (documented " +
                           std::to_string(fact.documented) + ")";
    return differences;
}

} // namespace tavik::pool
