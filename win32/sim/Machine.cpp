// The simulated machine's core: last error, handles, events, waits, the clock and the areas.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "MachineState.h"

namespace tavik::sim {

namespace detail {

namespace {

struct ScheduledAction {
    double atMs;
    uint64_t order;
    std::function<void()> action;
};

struct Machine {
    std::mutex mutex;
    std::condition_variable signalled;
    std::map<uintptr_t, std::shared_ptr<Object>> objects;
    std::map<uintptr_t, ObjectKind> closed;
    uintptr_t nextHandle = 0x1000;
    std::vector<std::string> violations;

    bool virtualTime = false;
    double virtualNowMs = 0.0;
    std::chrono::steady_clock::time_point realEpoch = std::chrono::steady_clock::now();
    std::vector<ScheduledAction> schedule;
    uint64_t scheduleOrder = 0;
    std::vector<uint32_t> sleeps;

    std::vector<Area*> areas;
};

Machine& TheMachine() {
    static Machine* machine = new Machine(); // never destroyed: areas outlive static teardown
    return *machine;
}

thread_local DWORD lastError = ERROR_SUCCESS;
// What a thread woke under the lock; its guard wakes the waiters after unlocking. The list keeps
// its storage, so that waking costs no allocation; every guard looks at the plain flag only,
// which needs none of the list's per-thread set-up.
thread_local bool anyToWake = false;
thread_local bool signalledToWake = false;
thread_local std::vector<std::shared_ptr<EventObject>> eventsToWake;

// Marks the event signalled; its waiters wake once the caller's guard ends.
void SetLocked(const std::shared_ptr<Object>& object) {
    auto event = std::static_pointer_cast<EventObject>(object);
    event->signalled = true;
    eventsToWake.push_back(std::move(event));
    anyToWake = true;
}

double NowLocked(Machine& m) {
    if (m.virtualTime)
        return m.virtualNowMs;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m.realEpoch)
        .count();
}

// Takes the earliest action due at or before `limitMs`, moving the clock to it.
bool PopDueLocked(Machine& m, double limitMs, std::function<void()>& action) {
    if (m.schedule.empty())
        return false;
    auto earliest =
        std::min_element(m.schedule.begin(), m.schedule.end(),
                         [](const ScheduledAction& a, const ScheduledAction& b) {
                             return a.atMs < b.atMs || (a.atMs == b.atMs && a.order < b.order);
                         });
    if (earliest->atMs > limitMs)
        return false;
    m.virtualNowMs = std::max(m.virtualNowMs, earliest->atMs);
    action = std::move(earliest->action);
    m.schedule.erase(earliest);
    return true;
}

// Moves the virtual clock to `targetMs`, running due actions without the lock.
void AdvanceTo(Guard& guard, double targetMs) {
    Machine& m = TheMachine();
    std::function<void()> action;
    while (PopDueLocked(m, targetMs, action)) {
        guard.unlock();
        action();
        action = nullptr;
        guard.lock();
    }
    m.virtualNowMs = std::max(m.virtualNowMs, targetMs);
}

bool TryConsume(EventObject& event) {
    if (!event.signalled)
        return false;
    if (!event.manualReset)
        event.signalled = false;
    return true;
}

} // namespace

const char* KindName(ObjectKind kind) {
    switch (kind) {
    case ObjectKind::Event:
        return "event";
    case ObjectKind::File:
        return "file";
    case ObjectKind::WinUsbInterface:
        return "WinUSB interface";
    case ObjectKind::DeviceInfoSet:
        return "device information set";
    case ObjectKind::Module:
        return "module";
    }
    return "object";
}

std::mutex& Mutex() {
    return TheMachine().mutex;
}

Guard::~Guard() {
    if (!anyToWake)
        return;
    anyToWake = false;
    if (owns_lock())
        unlock();
    if (signalledToWake) {
        signalledToWake = false;
        TheMachine().signalled.notify_all();
    }
    for (const auto& event : eventsToWake)
        event->set.notify_all();
    eventsToWake.clear();
}

void WakeWaitersLocked() {
    signalledToWake = true;
    anyToWake = true;
}

std::condition_variable& Signalled() {
    return TheMachine().signalled;
}

HANDLE InsertObject(std::shared_ptr<Object> object) {
    Machine& m = TheMachine();
    const uintptr_t value = m.nextHandle;
    m.nextHandle += 4;
    m.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> FindObject(HANDLE handle, ObjectKind kind, const char* api) {
    Machine& m = TheMachine();
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    auto found = m.objects.find(value);
    if (found != m.objects.end() && found->second->kind == kind)
        return found->second;
    auto wasClosed = m.closed.find(value);
    if (wasClosed != m.closed.end())
        ViolationLocked(std::string(api) + " used a " + KindName(wasClosed->second) +
                        " handle after it was closed");
    lastError = ERROR_INVALID_HANDLE;
    return nullptr;
}

bool RemoveObject(HANDLE handle, ObjectKind kind, const char* api) {
    Machine& m = TheMachine();
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    auto found = m.objects.find(value);
    if (found == m.objects.end() || found->second->kind != kind) {
        auto wasClosed = m.closed.find(value);
        if (wasClosed != m.closed.end())
            ViolationLocked(std::string(api) + " closed a " + KindName(wasClosed->second) +
                            " handle twice");
        else
            ViolationLocked(std::string(api) + " was given a handle that is not an open " +
                            KindName(kind));
        lastError = ERROR_INVALID_HANDLE;
        return false;
    }
    m.closed.emplace(value, kind);
    m.objects.erase(found);
    return true;
}

void SignalEventLocked(HANDLE event, const char* api) {
    auto object = FindObject(event, ObjectKind::Event, api);
    if (object)
        SetLocked(object);
}

void ResetEventLocked(HANDLE event, const char* api) {
    auto object = FindObject(event, ObjectKind::Event, api);
    if (object)
        static_cast<EventObject&>(*object).signalled = false;
}

void ViolationLocked(const std::string& what) {
    TheMachine().violations.push_back(what);
    std::fprintf(stderr, "simulated machine: violation: %s\n", what.c_str());
}

void Violation(const std::string& what) {
    Guard guard(Mutex());
    ViolationLocked(what);
}

void SetLastErrorCode(DWORD code) {
    lastError = code;
}

double NowLockedMs() {
    return NowLocked(TheMachine());
}

bool VirtualTimeLocked() {
    return TheMachine().virtualTime;
}

void TakeTimeLocked(Guard& guard, double ms) {
    Machine& m = TheMachine();
    if (m.virtualTime) {
        AdvanceTo(guard, m.virtualNowMs + std::max(0.0, ms));
        return;
    }
    guard.unlock();
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
    guard.lock();
}

void ScheduleAtLocked(double atMs, std::function<void()> action) {
    Machine& m = TheMachine();
    m.schedule.push_back(ScheduledAction{atMs, m.scheduleOrder++, std::move(action)});
}

} // namespace detail

using namespace detail;

Area::Area() {
    Guard guard(Mutex());
    TheMachine().areas.push_back(this);
}

Area::~Area() {
    Guard guard(Mutex());
    auto& areas = TheMachine().areas;
    areas.erase(std::remove(areas.begin(), areas.end(), this), areas.end());
}

void Reset() {
    std::vector<Area*> areas;
    {
        Guard guard(Mutex());
        areas = TheMachine().areas;
    }
    // A callback on its way out still gives back what it holds to the machine it took it from.
    for (Area* area : areas)
        area->Quiesce();
    for (Area* area : areas)
        area->Reset();
    Guard guard(Mutex());
    Machine& m = TheMachine();
    m.objects.clear();
    m.closed.clear();
    m.violations.clear();
    m.virtualTime = false;
    m.virtualNowMs = 0.0;
    m.realEpoch = std::chrono::steady_clock::now();
    m.schedule.clear();
    m.sleeps.clear();
}

std::vector<std::string> TakeViolations() {
    Guard guard(Mutex());
    std::vector<std::string> taken;
    taken.swap(TheMachine().violations);
    return taken;
}

std::vector<std::string> Leaks() {
    std::vector<std::string> leaks;
    std::vector<Area*> areas;
    {
        Guard guard(Mutex());
        for (const auto& entry : TheMachine().objects) {
            char text[96];
            std::snprintf(text, sizeof text, "%s handle 0x%llx still open",
                          KindName(entry.second->kind),
                          static_cast<unsigned long long>(entry.first));
            leaks.push_back(text);
        }
        areas = TheMachine().areas;
    }
    // Work on its way out gives back what it holds first (a callback's module reference).
    for (Area* area : areas)
        area->Quiesce();
    for (Area* area : areas)
        area->ReportLeaks(leaks);
    return leaks;
}

void UseVirtualTime(bool enabled) {
    Guard guard(Mutex());
    Machine& m = TheMachine();
    // Whole milliseconds from here on, so that virtual time adds up exactly.
    if (enabled && !m.virtualTime)
        m.virtualNowMs = std::ceil(NowLocked(m));
    m.virtualTime = enabled;
}

bool VirtualTime() {
    Guard guard(Mutex());
    return TheMachine().virtualTime;
}

double NowMs() {
    Guard guard(Mutex());
    return NowLocked(TheMachine());
}

void AdvanceMs(double ms) {
    Guard guard(Mutex());
    if (!TheMachine().virtualTime) {
        ViolationLocked("AdvanceMs needs virtual time");
        return;
    }
    AdvanceTo(guard, TheMachine().virtualNowMs + std::max(0.0, ms));
}

void ScheduleAt(double atMs, std::function<void()> action) {
    Guard guard(Mutex());
    Machine& m = TheMachine();
    m.schedule.push_back(ScheduledAction{atMs, m.scheduleOrder++, std::move(action)});
    if (m.virtualTime && atMs <= m.virtualNowMs)
        AdvanceTo(guard, m.virtualNowMs);
}

std::vector<uint32_t> SleepCalls() {
    Guard guard(Mutex());
    return TheMachine().sleeps;
}

} // namespace tavik::sim

using namespace tavik::sim;
using namespace tavik::sim::detail;

DWORD WINAPI GetLastError(void) {
    return lastError;
}

VOID WINAPI SetLastError(DWORD dwErrCode) {
    lastError = dwErrCode;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    Guard guard(Mutex());
    Machine& m = TheMachine();
    auto found = m.objects.find(reinterpret_cast<uintptr_t>(hObject));
    if (found == m.objects.end()) {
        // A handle closed twice, or one that never existed.
        return RemoveObject(hObject, ObjectKind::File, "CloseHandle") ? TRUE : FALSE;
    }
    const ObjectKind kind = found->second->kind;
    if (kind != ObjectKind::Event && kind != ObjectKind::File) {
        ViolationLocked(std::string("CloseHandle was given a ") + KindName(kind) +
                        " handle, which has a release call of its own");
        lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    found->second->ClosingLocked();
    return RemoveObject(hObject, kind, "CloseHandle") ? TRUE : FALSE;
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName) {
    Guard guard(Mutex());
    if (lpName != nullptr) {
        // Named events are shared across processes; nothing here needs them.
        lastError = ERROR_NOT_SUPPORTED;
        return nullptr;
    }
    lastError = ERROR_SUCCESS;
    return InsertObject(
        std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE));
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    Guard guard(Mutex());
    auto object = FindObject(hEvent, ObjectKind::Event, "SetEvent");
    if (!object)
        return FALSE;
    SetLocked(object);
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    Guard guard(Mutex());
    auto object = FindObject(hEvent, ObjectKind::Event, "ResetEvent");
    if (!object)
        return FALSE;
    static_cast<EventObject&>(*object).signalled = false;
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    Guard guard(Mutex());
    Machine& m = TheMachine();
    std::shared_ptr<Object> object = FindObject(hHandle, ObjectKind::Event, "WaitForSingleObject");
    if (!object)
        return WAIT_FAILED;
    // The wait keeps the object alive; a handle closed meanwhile is the caller's fault but the
    // wait itself goes on, as with a kernel object referenced by a waiter.
    EventObject& event = static_cast<EventObject&>(*object);
    if (dwMilliseconds == INFINITE) {
        event.set.wait(guard, [&] { return event.signalled; });
        TryConsume(event);
        return WAIT_OBJECT_0;
    }
    if (m.virtualTime) {
        const double deadline = m.virtualNowMs + dwMilliseconds;
        std::function<void()> action;
        for (;;) {
            if (TryConsume(event))
                return WAIT_OBJECT_0;
            if (!PopDueLocked(m, deadline, action))
                break;
            guard.unlock();
            action();
            action = nullptr;
            guard.lock();
        }
        m.virtualNowMs = std::max(m.virtualNowMs, deadline);
        return WAIT_TIMEOUT;
    }
    const bool woke = event.set.wait_for(guard, std::chrono::milliseconds(dwMilliseconds),
                                         [&] { return event.signalled; });
    if (!woke)
        return WAIT_TIMEOUT;
    TryConsume(event);
    return WAIT_OBJECT_0;
}

VOID WINAPI Sleep(DWORD dwMilliseconds) {
    Guard guard(Mutex());
    Machine& m = TheMachine();
    m.sleeps.push_back(dwMilliseconds);
    if (m.virtualTime) {
        AdvanceTo(guard, m.virtualNowMs + dwMilliseconds);
        return;
    }
    guard.unlock();
    if (dwMilliseconds == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

// Windows: gives the rest of the time slice to another ready thread; FALSE when there was none.
// In virtual time a yield lets 1/1024 ms pass (a binary fraction, so that the clock adds up
// exactly), so that a thread that waits by the performance counter sees it move.
BOOL WINAPI SwitchToThread(void) {
    Guard guard(Mutex());
    Machine& m = TheMachine();
    if (m.virtualTime) {
        AdvanceTo(guard, m.virtualNowMs + 1.0 / 1024.0);
        return TRUE;
    }
    guard.unlock();
    std::this_thread::yield();
    return TRUE;
}

// The counter ticks in 100 ns units, as on current Windows.
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
    if (lpFrequency == nullptr) {
        lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    lpFrequency->QuadPart = 10000000;
    return TRUE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    if (lpPerformanceCount == nullptr) {
        lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    lpPerformanceCount->QuadPart = static_cast<LONGLONG>(NowMs() * 10000.0);
    return TRUE;
}
