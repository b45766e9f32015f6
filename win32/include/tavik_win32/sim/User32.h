// Control interface of the simulated machine's touch injection (user32's InitializeTouchInjection
// and InjectTouchInput).
//
// Every call is recorded with its arguments, its records, its result and its last error. By
// default both behave as Windows documents them:
// - InitializeTouchInjection needs 1 <= maxCount <= MAX_TOUCH_COUNT (else ERROR_INVALID_PARAMETER).
//   A successful call (again) starts the facility afresh: no pointer is active.
// - InjectTouchInput before a successful initialisation fails with ERROR_ACCESS_DENIED. It refuses
//   with ERROR_INVALID_PARAMETER a count of 0 or above maxCount (or no records), a pointerId that
//   appears twice in one call, pointerFlags outside the documented combinations
//   (INRANGE|UPDATE, INRANGE|INCONTACT|DOWN, INRANGE|INCONTACT|UPDATE, INRANGE|UP, UPDATE, UP,
//   UP|CANCELED, UPDATE|CANCELED), a transition the pointer's state does not allow (a DOWN on a
//   pointer in contact; INCONTACT|UPDATE or any UP of a pointer not in contact; a hover end,
//   UPDATE alone, of a pointer in contact) and an UP away from the pointer's last position. A
//   refused call changes no pointer; an accepted one moves every pointer it carries.
// - Two timing rules, off by default and applied in virtual time only: ERROR_TIMEOUT when more
//   than 100 ms passed since the last accepted frame while pointers were active (which cancels
//   them all, as Windows does), and ERROR_NOT_READY for a call less than 0.1 ms after the last
//   accepted frame.
// Scripted outcomes are used one per call, in order: with the checks on, a call that passes them
// takes the next scripted outcome instead of succeeding (a scripted failure changes no pointer);
// with the checks off, every call takes the next scripted outcome, or succeeds.
// Counters of both calls are kept whether or not the calls are recorded; a long run (the soak)
// turns recording off so that memory does not grow with every frame.
// Reset forgets the calls, counters and scripts, uninitialises the facility and restores the
// defaults.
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

// Queues the outcome of a later call: TRUE, or FALSE with `error` as the last error.
TAVIK_SIM_API void ScriptInitializeTouchInjection(BOOL result, DWORD error);
TAVIK_SIM_API void ScriptInjectTouchInput(BOOL result, DWORD error);

// All checks of both calls (default on). Off, they answer only with scripted outcomes.
TAVIK_SIM_API void SetTouchInjectionChecks(bool enabled);
// The timing rules (default off; they apply in virtual time only).
TAVIK_SIM_API void SetTouchInjectionTimeoutRule(bool enabled);
TAVIK_SIM_API void SetTouchInjectionNotReadyRule(bool enabled);

} // namespace tavik::sim
