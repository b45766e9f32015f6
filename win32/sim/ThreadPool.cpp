// The simulated machine's process-wide thread pool and its timers.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <tavik_win32/sim/ThreadPool.h>

#include "MachineState.h"

// What a callback receives as its instance; the pool's callers only pass it back to the pool.
struct _TP_CALLBACK_INSTANCE {
    // FreeLibraryWhenCallbackReturns: the module reference the pool gives back after the
    // callback.
    HMODULE freeOnReturn;
};

// A pool timer. All of it is guarded by the machine's lock.
struct _TP_TIMER {
    PTP_TIMER_CALLBACK callback = nullptr;
    PVOID context = nullptr;
    bool closed = false;
    // Reset forgot it: no longer reported, but it still works for whoever holds it.
    bool forgotten = false;
    bool set = false;
    // Set while the machine ran in virtual time: its expiry comes through the machine's schedule.
    bool virtualDue = false;
    double dueVirtualMs = 0.0;
    std::chrono::steady_clock::time_point dueReal{};
    DWORD periodMs = 0;
    size_t queued = 0;
    size_t running = 0;
    std::vector<std::thread::id> runningOn;
    // The times of the machine's scheduled actions still to come for it.
    std::vector<double> scheduled;
};

namespace tavik::sim {

using namespace detail;

namespace {

constexpr size_t workerCount = 4;
// A callback that has signalled its waiters may still be on its way out.
constexpr auto runningGrace = std::chrono::milliseconds(1000);

struct Work {
    PTP_SIMPLE_CALLBACK simple;
    PTP_TIMER timer; // a timer's callback when set
    PVOID context;
};

// Set on the pool's own threads, so that the clock's wait for a quiet pool leaves out the
// callback that moves the clock.
thread_local bool onWorker = false;
// Set while SetThreadpoolTimer schedules an expiry: one the machine runs at once from there must
// not wait, as the caller may hold locks that the callbacks need.
thread_local bool settingTimer = false;

struct ThreadPoolArea : Area {
    // Queued work in order, taken from `next` on; the storage is kept once emptied, so that a
    // steady stream of submissions allocates nothing (a submission costs a Windows caller none).
    struct WorkQueue {
        std::vector<Work> items;
        size_t next = 0;

        bool empty() const { return next == items.size(); }
        size_t size() const { return items.size() - next; }
        void clear() {
            items.clear();
            next = 0;
        }
        void push_back(const Work& work) {
            if (next == items.size())
                clear();
            items.push_back(work);
        }
        Work pop_front() {
            const Work work = items[next++];
            if (next == items.size())
                clear();
            return work;
        }
    } queue;
    size_t running = 0;
    bool paused = false;
    size_t submissions = 0;
    size_t expiries = 0;
    DWORD failure = ERROR_SUCCESS;
    DWORD timerFailure = ERROR_SUCCESS;
    size_t workers = 0;
    bool timerThread = false;
    std::vector<std::unique_ptr<_TP_TIMER>> timers;
    std::condition_variable workReady;
    std::condition_variable changed;
    std::condition_variable timerWake;

    bool IdleLocked() const { return queue.empty() && running == 0; }

    void Reset() override {
        Guard guard(Mutex());
        queue.clear();
        paused = false;
        submissions = 0;
        expiries = 0;
        failure = ERROR_SUCCESS;
        timerFailure = ERROR_SUCCESS;
        // Closed timers with nothing outstanding go; any other is forgotten but kept, as its
        // holder may still use it.
        std::vector<std::unique_ptr<_TP_TIMER>> kept;
        for (auto& timer : timers) {
            timer->queued = 0;
            timer->scheduled.clear();
            if (timer->closed && timer->running == 0)
                continue;
            timer->forgotten = true;
            timer->set = false;
            kept.push_back(std::move(timer));
        }
        timers.swap(kept);
        changed.notify_all();
    }

    void Quiesce() override {
        Guard guard(Mutex());
        changed.wait_for(guard, runningGrace, [this] { return running == 0; });
    }

    void ReportLeaks(std::vector<std::string>& leaks) override {
        Guard guard(Mutex());
        char text[96];
        if (!queue.empty()) {
            std::snprintf(text, sizeof text, "thread pool: %zu callback(s) still queued",
                          queue.size());
            leaks.push_back(text);
        }
        if (running != 0) {
            std::snprintf(text, sizeof text, "thread pool: %zu callback(s) still running", running);
            leaks.push_back(text);
        }
        size_t open = 0;
        for (const auto& timer : timers)
            open += !timer->closed && !timer->forgotten ? 1U : 0U;
        if (open != 0) {
            std::snprintf(text, sizeof text, "thread pool: %zu timer(s) not closed", open);
            leaks.push_back(text);
        }
    }
};

// Registered with the machine when the library loads, before any call can hold its lock; never
// destroyed, as its workers live until the process ends.
ThreadPoolArea& poolArea = *new ThreadPoolArea();

void WorkerMain() {
    ThreadPoolArea& pool = poolArea;
    onWorker = true;
    Guard guard(Mutex());
    for (;;) {
        pool.workReady.wait(guard, [&] { return !pool.paused && !pool.queue.empty(); });
        const Work work = pool.queue.pop_front();
        ++pool.running;
        if (work.timer != nullptr) {
            --work.timer->queued;
            ++work.timer->running;
            work.timer->runningOn.push_back(std::this_thread::get_id());
        }
        guard.unlock();
        _TP_CALLBACK_INSTANCE instance{nullptr};
        try {
            if (work.timer != nullptr)
                work.timer->callback(&instance, work.context, work.timer);
            else
                work.simple(&instance, work.context);
        } catch (...) {
            // On Windows an exception leaving a pool callback ends the process.
            Violation("an exception left a thread-pool callback");
        }
        if (instance.freeOnReturn != nullptr)
            FreeLibrary(instance.freeOnReturn);
        guard.lock();
        if (work.timer != nullptr) {
            --work.timer->running;
            auto& on = work.timer->runningOn;
            on.erase(std::find(on.begin(), on.end(), std::this_thread::get_id()));
        }
        --pool.running;
        pool.changed.notify_all();
    }
}

void EnsureWorkersLocked() {
    while (poolArea.workers < workerCount) {
        std::thread(WorkerMain).detach();
        ++poolArea.workers;
    }
}

// Queues the timer's callback and re-arms a periodic timer; true when a virtual-time expiry
// must be scheduled again.
bool ExpireLocked(_TP_TIMER& timer) {
    ThreadPoolArea& pool = poolArea;
    ++pool.expiries;
    pool.queue.push_back(Work{nullptr, &timer, timer.context});
    ++timer.queued;
    EnsureWorkersLocked();
    pool.workReady.notify_one();
    if (timer.periodMs == 0) {
        timer.set = false;
        return false;
    }
    if (!timer.virtualDue) {
        timer.dueReal += std::chrono::milliseconds(timer.periodMs);
        return false;
    }
    timer.dueVirtualMs += timer.periodMs;
    return true;
}

void ScheduleExpiry(_TP_TIMER* timer, double atMs);

// An expiry in virtual time, on the thread that moves the clock.
void OnVirtualDue(_TP_TIMER* timer, double atMs) {
    const bool fromSetting = settingTimer;
    const double now = NowMs();
    Guard guard(Mutex());
    ThreadPoolArea& pool = poolArea;
    auto& scheduled = timer->scheduled;
    const auto entry = std::find(scheduled.begin(), scheduled.end(), atMs);
    if (entry == scheduled.end())
        return; // dropped by Reset
    scheduled.erase(entry);
    if (!timer->set || !timer->virtualDue)
        return;
    if (timer->dueVirtualMs > now) {
        // Set again for later since this expiry was scheduled.
        const bool covered =
            std::any_of(scheduled.begin(), scheduled.end(),
                        [&](double at) { return at <= timer->dueVirtualMs; });
        if (!covered) {
            const double due = timer->dueVirtualMs;
            scheduled.push_back(due);
            guard.unlock();
            ScheduleExpiry(timer, due);
        }
        return;
    }
    const bool again = ExpireLocked(*timer);
    if (again) {
        const double due = timer->dueVirtualMs;
        scheduled.push_back(due);
        guard.unlock();
        ScheduleExpiry(timer, due);
        guard.lock();
    }
    if (fromSetting)
        return;
    // The clock moves on once the pool is quiet: an infinitely fast machine.
    pool.changed.wait(guard, [&] {
        return pool.paused || (pool.queue.empty() && pool.running <= (onWorker ? 1U : 0U));
    });
}

void ScheduleExpiry(_TP_TIMER* timer, double atMs) {
    ScheduleAt(atMs, [timer, atMs] { OnVirtualDue(timer, atMs); });
}

void TimerThreadMain() {
    ThreadPoolArea& pool = poolArea;
    Guard guard(Mutex());
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        auto earliest = std::chrono::steady_clock::time_point::max();
        for (const auto& timer : pool.timers) {
            if (!timer->set || timer->virtualDue)
                continue;
            if (timer->dueReal <= now)
                ExpireLocked(*timer);
            if (timer->set)
                earliest = std::min(earliest, timer->dueReal);
        }
        if (earliest == std::chrono::steady_clock::time_point::max())
            pool.timerWake.wait(guard);
        else
            pool.timerWake.wait_until(guard, earliest);
    }
}

// A handle the caller gives back: live, or a violation.
bool UsableLocked(PTP_TIMER timer, const char* api) {
    if (timer == nullptr) {
        ViolationLocked(std::string(api) + " was given a null timer");
        return false;
    }
    if (timer->closed) {
        ViolationLocked(std::string(api) + " was given a timer after CloseThreadpoolTimer");
        return false;
    }
    return true;
}

} // namespace

bool WaitForThreadPoolIdle(uint32_t realTimeoutMs) {
    ThreadPoolArea& pool = poolArea;
    Guard guard(Mutex());
    return pool.changed.wait_for(guard, std::chrono::milliseconds(realTimeoutMs), [&] {
        return pool.IdleLocked() || (pool.paused && pool.running == 0);
    }) && pool.IdleLocked();
}

void PauseThreadPool() {
    Guard guard(Mutex());
    poolArea.paused = true;
}

void ResumeThreadPool() {
    Guard guard(Mutex());
    poolArea.paused = false;
    poolArea.workReady.notify_all();
    poolArea.changed.notify_all();
}

size_t ThreadPoolSubmissions() {
    Guard guard(Mutex());
    return poolArea.submissions;
}

size_t ThreadPoolQueued() {
    Guard guard(Mutex());
    return poolArea.queue.size();
}

void FailThreadPoolSubmissions(DWORD error) {
    Guard guard(Mutex());
    poolArea.failure = error;
}

void FailThreadPoolTimerCreation(DWORD error) {
    Guard guard(Mutex());
    poolArea.timerFailure = error;
}

size_t ThreadPoolTimersOpen() {
    Guard guard(Mutex());
    size_t open = 0;
    for (const auto& timer : poolArea.timers)
        open += !timer->closed ? 1U : 0U;
    return open;
}

size_t ThreadPoolTimerExpiries() {
    Guard guard(Mutex());
    return poolArea.expiries;
}

} // namespace tavik::sim

using namespace tavik::sim;
using namespace tavik::sim::detail;

// Windows: the pool gives the module reference back once the callback has returned, so that
// the callback's own code stays loaded until then.
VOID WINAPI FreeLibraryWhenCallbackReturns(PTP_CALLBACK_INSTANCE pci, HMODULE mod) {
    if (pci == nullptr)
        return;
    if (pci->freeOnReturn != nullptr)
        Violation("FreeLibraryWhenCallbackReturns was called twice for one callback");
    pci->freeOnReturn = mod;
}

BOOL WINAPI TrySubmitThreadpoolCallback(PTP_SIMPLE_CALLBACK pfns, PVOID pv,
                                        PTP_CALLBACK_ENVIRON pcbe) {
    if (pfns == nullptr) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (pcbe != nullptr) {
        SetLastErrorCode(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    Guard guard(Mutex());
    ThreadPoolArea& pool = poolArea;
    if (pool.failure != ERROR_SUCCESS) {
        SetLastErrorCode(pool.failure);
        return FALSE;
    }
    pool.queue.push_back(Work{pfns, nullptr, pv});
    ++pool.submissions;
    EnsureWorkersLocked();
    guard.unlock();
    pool.workReady.notify_one();
    return TRUE;
}

PTP_TIMER WINAPI CreateThreadpoolTimer(PTP_TIMER_CALLBACK pfnti, PVOID pv,
                                       PTP_CALLBACK_ENVIRON pcbe) {
    if (pfnti == nullptr) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (pcbe != nullptr) {
        SetLastErrorCode(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    Guard guard(Mutex());
    ThreadPoolArea& pool = poolArea;
    if (pool.timerFailure != ERROR_SUCCESS) {
        SetLastErrorCode(pool.timerFailure);
        return nullptr;
    }
    auto timer = std::make_unique<_TP_TIMER>();
    timer->callback = pfnti;
    timer->context = pv;
    pool.timers.push_back(std::move(timer));
    return pool.timers.back().get();
}

VOID WINAPI SetThreadpoolTimer(PTP_TIMER pti, PFILETIME pftDueTime, DWORD msPeriod,
                               DWORD msWindowLength) {
    (void)msWindowLength; // the callback comes on time: the latest the window allows is later
    const bool virtualTime = VirtualTime();
    const double now = NowMs();
    Guard guard(Mutex());
    ThreadPoolArea& pool = poolArea;
    if (!UsableLocked(pti, "SetThreadpoolTimer"))
        return;
    // Windows: setting the timer cancels the previous setting; with a null due time it queues
    // no new callback, though one already queued still runs.
    pti->set = false;
    if (pftDueTime == nullptr)
        return;
    const unsigned long long bits = (static_cast<unsigned long long>(pftDueTime->dwHighDateTime)
                                     << 32) |
                                    pftDueTime->dwLowDateTime;
    LONGLONG due = static_cast<LONGLONG>(bits);
    if (due > 0) {
        ViolationLocked("SetThreadpoolTimer was given an absolute due time, which the simulated "
                        "machine cannot serve");
        due = 0;
    }
    const double inMs = static_cast<double>(-due) / 10000.0;
    pti->set = true;
    pti->periodMs = msPeriod;
    pti->virtualDue = virtualTime;
    if (inMs <= 0.0) {
        // Windows: a due time of zero expires at once.
        pti->dueVirtualMs = now;
        pti->dueReal = std::chrono::steady_clock::now();
        ExpireLocked(*pti);
        if (!pti->set)
            return;
    } else {
        pti->dueVirtualMs = now + inMs;
        pti->dueReal = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double, std::milli>(inMs));
    }
    if (!virtualTime) {
        if (!pool.timerThread) {
            std::thread(TimerThreadMain).detach();
            pool.timerThread = true;
        }
        pool.timerWake.notify_one();
        return;
    }
    const double at = pti->dueVirtualMs;
    const bool covered = std::any_of(pti->scheduled.begin(), pti->scheduled.end(),
                                     [&](double scheduled) { return scheduled <= at; });
    if (covered)
        return;
    pti->scheduled.push_back(at);
    guard.unlock();
    settingTimer = true;
    ScheduleExpiry(pti, at);
    settingTimer = false;
}

VOID WINAPI WaitForThreadpoolTimerCallbacks(PTP_TIMER pti, BOOL fCancelPendingCallbacks) {
    Guard guard(Mutex());
    ThreadPoolArea& pool = poolArea;
    if (!UsableLocked(pti, "WaitForThreadpoolTimerCallbacks"))
        return;
    const auto& on = pti->runningOn;
    if (std::find(on.begin(), on.end(), std::this_thread::get_id()) != on.end()) {
        // Assumed: Windows would wait for this very callback for ever.
        ViolationLocked("WaitForThreadpoolTimerCallbacks was called from a callback of the same "
                        "timer");
        return;
    }
    if (fCancelPendingCallbacks) {
        auto& items = pool.queue.items;
        const auto from = items.begin() + static_cast<std::ptrdiff_t>(pool.queue.next);
        items.erase(std::remove_if(from, items.end(),
                                   [&](const Work& work) { return work.timer == pti; }),
                    items.end());
        pti->queued = 0;
        if (pool.queue.next == items.size())
            pool.queue.clear();
        pool.changed.notify_all();
    }
    pool.changed.wait(guard, [&] { return pti->running == 0 && pti->queued == 0; });
}

VOID WINAPI CloseThreadpoolTimer(PTP_TIMER pti) {
    Guard guard(Mutex());
    if (!UsableLocked(pti, "CloseThreadpoolTimer"))
        return;
    // Windows frees it once its outstanding callbacks are done; an expiry still set may come.
    pti->closed = true;
}
