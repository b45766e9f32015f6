// The simulated machine's process-wide thread pool.
#include <chrono>
#include <cstdio>
#include <vector>
#include <thread>

#include <tavik_win32/sim/ThreadPool.h>

#include "MachineState.h"

// What a callback receives as its instance; the pool's callers only pass it back to the pool.
struct _TP_CALLBACK_INSTANCE {
    // FreeLibraryWhenCallbackReturns: the module reference the pool gives back after the
    // callback.
    HMODULE freeOnReturn;
};

namespace tavik::sim {

using namespace detail;

namespace {

constexpr size_t workerCount = 4;
// A callback that has signalled its waiters may still be on its way out.
constexpr auto runningGrace = std::chrono::milliseconds(1000);

struct Work {
    PTP_SIMPLE_CALLBACK callback;
    PVOID context;
};

struct ThreadPoolArea : Area {
    // Submitted work in order, taken from `next` on; the storage is kept once emptied, so that a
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
    DWORD failure = ERROR_SUCCESS;
    size_t workers = 0;
    std::condition_variable workReady;
    std::condition_variable changed;

    bool IdleLocked() const { return queue.empty() && running == 0; }

    void Reset() override {
        Guard guard(Mutex());
        queue.clear();
        paused = false;
        submissions = 0;
        failure = ERROR_SUCCESS;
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
    }
};

// Registered with the machine when the library loads, before any call can hold its lock; never
// destroyed, as its workers live until the process ends.
ThreadPoolArea& poolArea = *new ThreadPoolArea();

void WorkerMain() {
    ThreadPoolArea& pool = poolArea;
    Guard guard(Mutex());
    for (;;) {
        pool.workReady.wait(guard, [&] { return !pool.paused && !pool.queue.empty(); });
        const Work work = pool.queue.pop_front();
        ++pool.running;
        guard.unlock();
        _TP_CALLBACK_INSTANCE instance{nullptr};
        try {
            work.callback(&instance, work.context);
        } catch (...) {
            // On Windows an exception leaving a pool callback ends the process.
            Violation("an exception left a thread-pool callback");
        }
        if (instance.freeOnReturn != nullptr)
            FreeLibrary(instance.freeOnReturn);
        guard.lock();
        --pool.running;
        pool.changed.notify_all();
    }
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
    pool.queue.push_back(Work{pfns, pv});
    ++pool.submissions;
    while (pool.workers < workerCount) {
        std::thread(WorkerMain).detach();
        ++pool.workers;
    }
    guard.unlock();
    pool.workReady.notify_one();
    return TRUE;
}
