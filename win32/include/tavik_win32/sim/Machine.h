// Control interface of the simulated machine: the process that the Win32 subset runs against.
//
// The machine is an oracle. What real Windows refuses it refuses (a failed call with the
// documented error); what real Windows would punish (a handle closed twice, an event used after
// it was closed, a read posted on a block whose read is in flight, I/O left pending) it records
// as a violation, which the test harness turns into a failed test. Tests, the demo and the soak
// drive it through this header and the per-area headers beside it (Usb.h, ...).
//
// Time: in real time (the default) Sleep sleeps and waits wait. In virtual time the clock moves
// only when something waits: Sleep and timed waits advance it at once, running the events
// scheduled on the way, so seconds of retries cost a test nothing. Waits without a time limit
// still block until another thread signals.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#define TAVIK_SIM_API __attribute__((visibility("default")))

namespace tavik::sim {

// Returns the machine to its initial state: no devices, no handles, real time, no violations.
// Anything still held is forgotten, not reported; call Leaks first to see it. Pool callbacks
// still running are let finish first (within a moment's grace).
TAVIK_SIM_API void Reset();

// Violations recorded since the last call (or Reset), oldest first; the list is emptied.
TAVIK_SIM_API std::vector<std::string> TakeViolations();

// What is still held or in flight: open handles, pending reads, and what other areas report
// (module references, queued pool work). Empty when the machine is quiet.
TAVIK_SIM_API std::vector<std::string> Leaks();

// The clock, in milliseconds since Reset.
TAVIK_SIM_API void UseVirtualTime(bool enabled);
TAVIK_SIM_API bool VirtualTime();
TAVIK_SIM_API double NowMs();
// Virtual time only: moves the clock forward, running the events scheduled up to the new time.
TAVIK_SIM_API void AdvanceMs(double ms);
// Runs `action` when the virtual clock reaches `atMs` (at once if it already has). The action
// runs on the thread that moves the clock, with no lock of the machine held.
TAVIK_SIM_API void ScheduleAt(double atMs, std::function<void()> action);

// Every Sleep since Reset: the requested milliseconds, in call order.
TAVIK_SIM_API std::vector<uint32_t> SleepCalls();

// A part of the machine (an area such as USB or user32) that keeps state of its own. An area
// registers when constructed, which must not happen while the machine's lock is held: define
// areas as objects created at load time.
class TAVIK_SIM_API Area {
public:
    Area();
    virtual ~Area();
    Area(const Area&) = delete;
    Area& operator=(const Area&) = delete;
    virtual void Reset() = 0;
    // Called on every area before any reports its leaks: lets work still finishing finish.
    virtual void Quiesce() {}
    virtual void ReportLeaks(std::vector<std::string>& leaks) = 0;
};

} // namespace tavik::sim
