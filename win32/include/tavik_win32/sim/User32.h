// Control interface of the simulated machine's touch injection (user32's InitializeTouchInjection
// and InjectTouchInput).
//
// Every call is recorded with its arguments, its records, its result and its last error. By
// default both behave as Windows documents them:
// - InitializeTouchInjection needs 1 <= maxCount <= MAX_TOUCH_COUNT and one of the three feedback
//   modes (else ERROR_INVALID_PARAMETER). A successful call (again) starts the facility afresh: no
//   pointer is active.
// - InjectTouchInput before a successful initialisation fails with ERROR_ACCESS_DENIED. Each
//   pointer is absent, hovering or in contact, at the position of its last frame. A call is
//   refused with ERROR_INVALID_PARAMETER for a count of 0 or above maxCount (or no records), a
//   pointerId that appears twice, a position outside the desktop (SetDesktop), pointerFlags
//   outside the documented combinations (INRANGE|UPDATE, INRANGE|INCONTACT|DOWN,
//   INRANGE|INCONTACT|UPDATE, INRANGE|UP, UPDATE, UP, UP|CANCELED, UPDATE|CANCELED), a
//   transition the pointer's state does not allow (hover or new to contact only through DOWN;
//   contact to hover only through INRANGE|UP; UPDATE ends a hover, UP a contact), an UP away
//   from the pointer's last position, and - our reading of "the records represent all contacts
//   on the desktop" - a frame that leaves out a pointer still active. A refused call cancels
//   every active pointer (documented for the misplaced UP, taken for the others); an accepted
//   one moves every pointer it carries.
// - Changing the desktop cancels every active pointer, as WM_DISPLAYCHANGE does.
// - Two timing rules, off by default and applied in virtual time only: ERROR_TIMEOUT when more
//   than 100 ms passed since the last accepted frame while pointers were active (which cancels
//   them all, as Windows does), and ERROR_NOT_READY for a call less than 0.1 ms after the last
//   accepted frame.
// - A pointer still active when a test ends is reported as a leak: Windows would keep it down.
// Scripted outcomes are used one per call, in order: with the checks on, a call that passes them
// takes the next scripted outcome instead of succeeding (a scripted ERROR_NOT_READY changes no
// pointer, any other scripted failure cancels them all); with the checks off, every call takes
// the next scripted outcome, or succeeds, and no pointer is tracked - a test that turns them off
// scripts raw results and says why.
// Counters of both calls are kept whether or not the calls are recorded; a long run (the soak)
// turns recording off so that memory does not grow with every frame.
// Reset forgets the calls, counters, scripts and pointers, uninitialises the facility and
// restores the defaults (the desktop too).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>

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
struct ActiveTouchPointer {
    UINT32 pointerId;
    bool inContact; // else hovering
    POINT position;
};

TAVIK_SIM_API std::vector<ActiveTouchPointer> ActiveTouchPointers();
// For a test that leaves pointers active on purpose: they are forgotten, not reported.
TAVIK_SIM_API void ForgetActiveTouchPointers();

// Queues the outcome of a later call: TRUE, or FALSE with `error` as the last error.
TAVIK_SIM_API void ScriptInitializeTouchInjection(BOOL result, DWORD error);
TAVIK_SIM_API void ScriptInjectTouchInput(BOOL result, DWORD error);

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

} // namespace tavik::sim
