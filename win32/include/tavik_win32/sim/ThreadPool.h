// Control interface of the simulated machine's process-wide thread pool, behind
// TrySubmitThreadpoolCallback and the pool timers (CreateThreadpoolTimer, SetThreadpoolTimer,
// WaitForThreadpoolTimerCallbacks, CloseThreadpoolTimer).
//
// A few worker threads, started with the first callback queued, run the callbacks in the order
// they were queued, several at once, never on the thread that queued them and without any lock
// of the machine held. Only the process's default pool exists: a callback environment is refused
// with ERROR_NOT_SUPPORTED.
//
// Timers, as Windows documents them: setting a timer replaces its previous setting; a due time of
// zero expires at once, a negative one is relative (100 ns units); a period re-arms it after each
// expiry; the window is taken as zero (the callback comes on time). Setting it with a null due
// time queues no new callback, but one already queued still runs. WaitForThreadpoolTimerCallbacks
// waits for the callbacks under way, and with fCancelPendingCallbacks also drops the queued ones.
// CloseThreadpoolTimer releases it; callbacks already queued, and an expiry of a timer closed
// while still set, may still run after it (Windows: "callback functions might run after
// CloseThreadpoolTimer has been called"), so a caller follows the documented order (set to null,
// wait with cancel, close). Assumed, as Windows would deadlock: waiting for a timer's callbacks
// from within one of them is recorded as a violation. Not served: absolute due times (the machine
// has no wall clock; a violation).
//
// Time: in real time a timer thread queues each expiry. In virtual time an expiry happens when
// the clock reaches it (Machine.h's ScheduleAt); the thread that moves the clock then waits until
// the pool is quiet (nothing queued, nothing running but itself) before it moves on, so that
// timers behave as on an idle, infinitely fast machine and a test's clock never outruns them.
//
// Work still queued when a test ends, a callback still running after a moment's grace, or a
// timer not closed is reported as a leak; Reset drops queued work (running callbacks cannot be
// stopped), forgets the timers and resumes the pool.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>

namespace tavik::sim {

// Blocks until nothing is queued or running; false if that did not happen within the real-time
// bound, or cannot happen because the pool is paused with work queued. Timers that are set but
// not due are not work.
TAVIK_SIM_API bool WaitForThreadPoolIdle(uint32_t realTimeoutMs = 30000);
// While paused, queued callbacks (timers' too) stay queued; running callbacks finish.
TAVIK_SIM_API void PauseThreadPool();
TAVIK_SIM_API void ResumeThreadPool();
// Callbacks submitted with TrySubmitThreadpoolCallback since Reset, and callbacks queued now.
TAVIK_SIM_API size_t ThreadPoolSubmissions();
TAVIK_SIM_API size_t ThreadPoolQueued();
// Later submissions fail with `error` (0: they succeed again).
TAVIK_SIM_API void FailThreadPoolSubmissions(DWORD error);
// Later CreateThreadpoolTimer calls fail with `error` (0: they succeed again).
TAVIK_SIM_API void FailThreadPoolTimerCreation(DWORD error);
// Timers created and not yet closed; timer callbacks queued since Reset.
TAVIK_SIM_API size_t ThreadPoolTimersOpen();
TAVIK_SIM_API size_t ThreadPoolTimerExpiries();

} // namespace tavik::sim
