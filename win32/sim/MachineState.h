// Internals shared by the areas of the simulated machine: the one interface between the machine's
// core (Machine.cpp: handles, events, waits, the clock) and its areas (USB, device setup, user32,
// the pool, modules). Areas call the core through these functions; the core reaches an area only
// through the virtual members of Area (Machine.h) and Object, so that no call goes back from the
// core into an area's file. One mutex guards all machine state, so that an area can complete I/O
// and signal events in one step.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>

namespace tavik::sim::detail {

enum class ObjectKind { Event, File, WinUsbInterface, DeviceInfoSet, Module };

const char* KindName(ObjectKind kind);

struct Object {
    explicit Object(ObjectKind k) : kind(k) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    // Called by CloseHandle, with Mutex() held, just before the handle goes: a file ends the I/O
    // still pending on it here, as Windows' cleanup of a file does.
    virtual void ClosingLocked() {}
    const ObjectKind kind;
};

struct EventObject : Object {
    EventObject(bool manual, bool initial)
        : Object(ObjectKind::Event), manualReset(manual), signalled(initial) {}
    bool manualReset;
    bool signalled;
    // Its waiters in WaitForSingleObject, which only setting this event wakes, as on Windows.
    std::condition_variable set;
};

std::mutex& Mutex();
// Notified when a read is posted or completes, for the waits that look for either.
std::condition_variable& Signalled();

// Holds Mutex(). The waiters that a thread wakes under it (WakeWaitersLocked, SignalEventLocked)
// are woken once the lock is let go, so that a waiter woken at once does not block again on the
// lock that its waker still holds, a second wake-up that Windows does not have. A thread that
// wakes waiters must not then wait itself under the same guard.
class Guard : public std::unique_lock<std::mutex> {
public:
    explicit Guard(std::mutex& mutex) : std::unique_lock<std::mutex>(mutex) {}
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

// Needs Mutex(): Signalled()'s waiters are woken when this thread's guard ends.
void WakeWaitersLocked();

// Handle table. All of these need Mutex() held. Handle values are never reused, so a closed
// handle is told apart from one that never existed.
HANDLE InsertObject(std::shared_ptr<Object> object);
// The live object of that kind, or null with the last error set to ERROR_INVALID_HANDLE; a
// closed handle is also recorded as a violation naming `api`.
std::shared_ptr<Object> FindObject(HANDLE handle, ObjectKind kind, const char* api);
// Closes the handle: false (ERROR_INVALID_HANDLE) if it is not a live one of that kind; a handle
// closed twice is recorded as a violation.
bool RemoveObject(HANDLE handle, ObjectKind kind, const char* api);

// Signals an event by handle (I/O completion); a closed event is a violation.
void SignalEventLocked(HANDLE event, const char* api);
void ResetEventLocked(HANDLE event, const char* api);

// The clock, with Mutex() held: NowMs() and VirtualTime() of Machine.h.
double NowLockedMs();
bool VirtualTimeLocked();
// A call that takes `ms` of the machine's time, with `guard` (of Mutex()) held on entry and on
// return: the lock is let go meanwhile; virtual time moves on by it on this thread, running what
// is scheduled on the way; real time sleeps.
void TakeTimeLocked(Guard& guard, double ms);
// ScheduleAt of Machine.h, with Mutex() held. The action runs when the virtual clock next moves
// to or past `atMs` (never inside this call), on the thread that moves it, without the lock. In
// real time nothing runs it.
void ScheduleAtLocked(double atMs, std::function<void()> action);

void ViolationLocked(const std::string& what);
void Violation(const std::string& what);

void SetLastErrorCode(DWORD code);

} // namespace tavik::sim::detail
