// The overlapped-read behaviours that the reader's pump relies on, as Windows documents them:
// one table, run against Wine's kernel by the smoke test (tests/windows/smoke_kernel.cpp, on a
// named pipe) and against the simulated machine by the Linux tests
// (tests/win32sim/KernelBehaviourTest.cpp, on the simulated sensor's WinUSB pipe), so that a
// disagreement between the two is named.
#pragma once

#include <string>

#include <tavik_win32.h>

namespace tavik::kernel {

enum class Scenario {
    PostOnIdleWithEventSet,    // the event is signalled beforehand; nothing to read
    LookWhilePending,          // a read with nothing to read, looked at a while later
    CancelPending,             // a pending read cancelled (CancelIoEx, WinUsb_AbortPipe)
    PostWithReportWaiting,     // a 64-byte report is already there when the read is posted
    PostWithZeroLengthWaiting, // a zero-length packet is already there
    ClosePending,              // the handle that the read was posted on is closed
};

// What a side saw: the post's answer, then, after the scenario's step, the event and a look at
// the result without waiting.
struct Observation {
    bool postReturnedTrue = false;
    DWORD postError = 0; // when the post returned FALSE
    bool signalled = false;
    bool resultTrue = false;
    DWORD resultError = 0; // when the look returned FALSE
    DWORD bytes = 0;       // when it returned TRUE
};

struct Behaviour {
    Scenario scenario;
    const char* what;
    Observation documented;
};

// A failure whose code is not documented: any error but ERROR_IO_INCOMPLETE.
constexpr DWORD anyError = 0xFFFFFFFF;

// ReadFile and WinUsb_ReadPipe: an overlapped read that cannot complete at once returns FALSE
// with ERROR_IO_PENDING after resetting its event; one that can returns TRUE and still signals.
// GetOverlappedResult without waiting answers ERROR_IO_INCOMPLETE while the read is pending.
// CancelIoEx completes the read with ERROR_OPERATION_ABORTED and signals its event. Closing the
// handle cancels the I/O still pending on it (the file's cleanup): the read ends with an error
// (which one is not documented; Wine's pipes answer ERROR_BROKEN_PIPE) and signals.
inline const Behaviour behaviours[] = {
    {Scenario::PostOnIdleWithEventSet,
     "posting a read resets its event",
     {false, ERROR_IO_PENDING, false, false, ERROR_IO_INCOMPLETE, 0}},
    {Scenario::LookWhilePending,
     "a pending read answers ERROR_IO_INCOMPLETE",
     {false, ERROR_IO_PENDING, false, false, ERROR_IO_INCOMPLETE, 0}},
    {Scenario::CancelPending,
     "cancelling a pending read completes it with 995 and signals",
     {false, ERROR_IO_PENDING, true, false, ERROR_OPERATION_ABORTED, 0}},
    {Scenario::PostWithReportWaiting,
     "a read that can complete at once returns TRUE and signals",
     {true, 0, true, true, 0, 64}},
    {Scenario::PostWithZeroLengthWaiting,
     "a zero-length packet completes a read with 0 bytes",
     {true, 0, true, true, 0, 0}},
    {Scenario::ClosePending,
     "closing the handle ends a pending read with an error and signals",
     {false, ERROR_IO_PENDING, true, false, anyError, 0}},
};

// Empty when `seen` is what Windows documents; otherwise each field that differs.
inline std::string Differences(const Observation& seen, const Observation& documented) {
    std::string differences;
    auto field = [&](const char* name, unsigned long got, unsigned long want) {
        if (got != want)
            differences += std::string(differences.empty() ? "" : ", ") + name + " " +
                           std::to_string(got) + " (documented " + std::to_string(want) + ")";
    };
    field("post returned TRUE", seen.postReturnedTrue, documented.postReturnedTrue);
    if (!seen.postReturnedTrue && !documented.postReturnedTrue)
        field("post error", seen.postError, documented.postError);
    field("signalled", seen.signalled, documented.signalled);
    field("result TRUE", seen.resultTrue, documented.resultTrue);
    if (!seen.resultTrue && !documented.resultTrue && documented.resultError != anyError)
        field("result error", seen.resultError, documented.resultError);
    if (!seen.resultTrue && documented.resultError == anyError)
        field("result still pending", seen.resultError == ERROR_IO_INCOMPLETE, 0);
    if (seen.resultTrue && documented.resultTrue)
        field("bytes", seen.bytes, documented.bytes);
    return differences;
}

} // namespace tavik::kernel
