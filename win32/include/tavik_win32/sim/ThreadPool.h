// Control interface of the simulated machine's process-wide thread pool, behind
// TrySubmitThreadpoolCallback.
//
// A few worker threads, started with the first submission, run the submitted callbacks in
// submission order, several at once, never on the submitting thread and without any lock of the
// machine held. Only the process's default pool exists: a callback environment is refused with
// ERROR_NOT_SUPPORTED. Work still queued when a test ends, or still running after a moment's
// grace, is reported as a leak; Reset drops queued work (running callbacks cannot be stopped)
// and resumes the pool.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>

namespace tavik::sim {

// Blocks until nothing is queued or running; false if that did not happen within the real-time
// bound, or cannot happen because the pool is paused with work queued.
TAVIK_SIM_API bool WaitForThreadPoolIdle(uint32_t realTimeoutMs = 30000);
// While paused, submitted work stays queued; running callbacks finish.
TAVIK_SIM_API void PauseThreadPool();
TAVIK_SIM_API void ResumeThreadPool();
// Callbacks submitted since Reset, and those queued now.
TAVIK_SIM_API size_t ThreadPoolSubmissions();
TAVIK_SIM_API size_t ThreadPoolQueued();
// Later submissions fail with `error` (0: they succeed again).
TAVIK_SIM_API void FailThreadPoolSubmissions(DWORD error);

} // namespace tavik::sim
