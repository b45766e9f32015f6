// Control interface of the simulated machine's touch injection (user32's InitializeTouchInjection
// and InjectTouchInput), its desktop (GetSystemMetrics) and its DPI model
// (SetThreadDpiAwarenessContext).
//
// Every call is recorded with its arguments, its records, its result and its last error. The
// calls hold what Windows documents, as tavik_win32/touchinjection/TouchInjectionRules.h states
// it (the one set of rules that the Windows smoke test's test user32 holds too): the
// initialisation's range and modes, ERROR_ACCESS_DENIED before it, at most maxCount records and
// contacts, positions within the desktop, only the documented flag combinations and transitions,
// an UP only where the pointer was last (else every pointer is cancelled), a display change
// (SetDesktop, even to the same bounds, or SetDisplayScale) cancelling every pointer, and two
// timing rules, off by default and applied in virtual time only: ERROR_TIMEOUT for the first call
// after more than 100 ms without an accepted frame while pointers were active (they expire then,
// and ActiveTouchPointers no longer shows them), and ERROR_NOT_READY for a call less than 0.1 ms
// after the last accepted frame.
// - A pointer still active when a test ends is reported as a leak: Windows would keep it down.
// Rules of our own reading, each marked "assumed" and switched with SetTouchInjectionAssumptions
// (TouchInjectionAssumptions below). The injector must be right under either setting of each.
//
// Scripted outcomes are used one per call, in order: with the checks on, a call that passes them
// takes the next scripted outcome instead of succeeding (a scripted ERROR_NOT_READY changes no
// pointer, a scripted ERROR_TIMEOUT cancels them all, any other as refusalCancelsContacts says);
// with the checks off, every call takes the next scripted outcome, or succeeds, and no pointer is
// tracked - a test that turns them off scripts raw results and says why.
//
// DPI: the desktop is kept in physical pixels and has one scale factor (SetDisplayScale; 1.0 is
// 96 DPI). Documented: a DPI-unaware thread reads metrics scaled to 96 DPI (DPI virtualisation);
// SetThreadDpiAwarenessContext sets the calling thread's awareness and returns the previous
// context, or NULL for a context it does not know. Assumed: every monitor has the same scale, so
// a system-aware thread reads physical pixels as a per-monitor-aware one does; scaled metrics are
// rounded to the nearest pixel; injection takes physical pixels whatever the caller's awareness
// (switchable, see below).
//
// Counters of both calls are kept whether or not the calls are recorded; a long run (the soak)
// turns recording off so that memory does not grow with every frame.
// Reset forgets the calls, counters, scripts and pointers, uninitialises the facility and
// restores the defaults (the desktop, the scale, the assumptions, the call duration too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/touchinjection/TouchInjectionRules.h>

namespace tavik::sim {

struct TouchInjectionCall {
    enum class Kind { Initialize, Inject };
    Kind kind;
    // Initialize
    UINT32 maxCount;
    DWORD mode;
    // Inject: the count as passed, and a copy of the records (none when the pointer was null).
    UINT32 count;
    std::vector<POINTER_TOUCH_INFO> contacts;
    BOOL result;
    DWORD error; // the last error a refusal set; ERROR_SUCCESS when accepted
    double atMs; // the machine's clock at the call
};

// How often each call was made since Reset, and what it answered. Refusals are counted by the
// last error they set: the four the machine itself gives, and any other (a scripted one).
struct TouchInjectionCounts {
    uint64_t initializeCalls = 0;
    uint64_t initializeRefused = 0;
    uint64_t injectCalls = 0;
    uint64_t injectAccepted = 0;
    uint64_t refusedNotReady = 0;
    uint64_t refusedTimeout = 0;
    uint64_t refusedInvalidParameter = 0;
    uint64_t refusedAccessDenied = 0;
    uint64_t refusedOther = 0;
    // InjectTouchInput calls that have returned to their caller (SetInjectTouchInputDuration).
    uint64_t injectReturned = 0;
};

TAVIK_SIM_API TouchInjectionCounts TouchInjectionCounters();

// Whether calls are kept for TouchInjectionCalls and AcceptedTouchFrames (default on). Off, a call
// costs no memory; calls recorded before stay.
TAVIK_SIM_API void SetTouchInjectionRecording(bool enabled);

// Calls `observer` as every InjectTouchInput call begins, before it is checked or recorded
// (empty: none), with the call's arguments, on the calling thread and with the machine's lock
// held, so that a benchmark can stamp the moment a frame reaches the system (atMs is the
// machine's clock, whose zero a caller cannot set against a clock of its own). It must not call
// into the machine. Reset removes it.
TAVIK_SIM_API void SetInjectTouchInputObserver(
    std::function<void(UINT32 count, const POINTER_TOUCH_INFO* contacts)> observer);

// Every InitializeTouchInjection and InjectTouchInput call since Reset (while recording), in
// order.
TAVIK_SIM_API std::vector<TouchInjectionCall> TouchInjectionCalls();
// The records of every accepted InjectTouchInput call (while recording), in order.
TAVIK_SIM_API std::vector<std::vector<POINTER_TOUCH_INFO>> AcceptedTouchFrames();

// A pointer the system holds, at the position of its last frame.
using ActiveTouchPointer = touchinjection::ActivePointer;

TAVIK_SIM_API std::vector<ActiveTouchPointer> ActiveTouchPointers();
// For a test that leaves pointers active on purpose: they are forgotten, not reported.
TAVIK_SIM_API void ForgetActiveTouchPointers();

// Queues the outcome of a later call: TRUE, or FALSE with `error` as the last error.
TAVIK_SIM_API void ScriptInitializeTouchInjection(BOOL result, DWORD error);
TAVIK_SIM_API void ScriptInjectTouchInput(BOOL result, DWORD error);
// Outcomes scripted with ScriptInjectTouchInput that no call has used yet.
TAVIK_SIM_API size_t ScriptedInjectTouchInputLeft();

// All checks of both calls (default on). Off, they answer only with scripted outcomes.
TAVIK_SIM_API void SetTouchInjectionChecks(bool enabled);
// The desktop: the virtual screen (the bounding rectangle of every monitor, whose origin may be
// negative) and the primary monitor's size (the primary monitor lies at (0, 0)), as
// GetSystemMetrics reports them. Default: a 1920x1080 virtual screen at (0, 0) that is the
// primary monitor. Changing it cancels every active injected pointer, as WM_DISPLAYCHANGE does.
TAVIK_SIM_API void SetDesktop(LONG left, LONG top, LONG width, LONG height, LONG primaryWidth,
                              LONG primaryHeight);

// The timing rules (default off; they apply in virtual time only).
TAVIK_SIM_API void SetTouchInjectionTimeoutRule(bool enabled);
TAVIK_SIM_API void SetTouchInjectionNotReadyRule(bool enabled);

// The rules the machine holds beyond Windows' documentation, each on by default (see the rules'
// header). Off, the machine is more lenient in that one respect (or, for refusalCancelsContacts,
// takes the other reading).
using TouchInjectionAssumptions = touchinjection::Assumptions;

TAVIK_SIM_API void SetTouchInjectionAssumptions(const TouchInjectionAssumptions& assumptions);
TAVIK_SIM_API TouchInjectionAssumptions CurrentTouchInjectionAssumptions();

// A slow system: every InjectTouchInput call takes `ms` (default 0) before it returns, after it
// was checked and recorded, with no lock of the machine held, so that other threads (the pool,
// hand-overs) go on meanwhile. In real time the calling thread sleeps; in virtual time the clock
// moves by `ms` (AdvanceMs) instead. Benchmarks use it to model a system call that takes time.
TAVIK_SIM_API void SetInjectTouchInputDuration(double ms);

// The DPI model. The scale of every monitor (1.0 = 96 DPI, 1.5 = 144 DPI); changing it is a
// display change. Default 1.0.
TAVIK_SIM_API void SetDisplayScale(double scale);
enum class DpiAwareness { Unaware, SystemAware, PerMonitorAware };
// The awareness of threads that set none of their own: the process's, as a host's manifest
// declares it. Default: unaware, as for a program without one.
TAVIK_SIM_API void SetDefaultDpiAwareness(DpiAwareness awareness);

} // namespace tavik::sim
