// The kernel's overlapped reads under Wine, on a message-mode named pipe: the table of
// KernelBehaviours.h, which the Linux tests run against the simulated machine.
#include <cstdio>
#include <string>

#include <tavik_win32.h>

#include "KernelBehaviours.h"
#include "Smoke.h"

namespace {

using tavik::kernel::Observation;
using tavik::kernel::Scenario;
using tavik::smoke::Check;

// One pipe connection: the serving end writes, the reading end reads as the test sensor does.
class PipePair {
public:
    PipePair() {
        const std::wstring name =
            L"\\\\.\\pipe\\tavik-kernel-" + std::to_wstring(GetCurrentProcessId());
        server =
            CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 4096, 4096, 0, nullptr);
        client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (client != INVALID_HANDLE_VALUE)
            SetNamedPipeHandleState(client, &mode, nullptr, nullptr);
    }
    PipePair(const PipePair&) = delete;
    PipePair& operator=(const PipePair&) = delete;
    ~PipePair() {
        CloseClient();
        if (server != INVALID_HANDLE_VALUE)
            CloseHandle(server);
    }

    bool Ready() const { return server != INVALID_HANDLE_VALUE && client != INVALID_HANDLE_VALUE; }

    void Write(DWORD size) {
        unsigned char message[64] = {0x5A};
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD written = 0;
        if (WriteFile(server, message, size, nullptr, &overlapped) ||
            GetLastError() == ERROR_IO_PENDING)
            GetOverlappedResult(server, &overlapped, &written, TRUE);
        CloseHandle(overlapped.hEvent);
    }

    void CloseClient() {
        if (client != INVALID_HANDLE_VALUE)
            CloseHandle(client);
        client = INVALID_HANDLE_VALUE;
    }

    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
};

Observation Run(Scenario scenario, bool& ran) {
    Observation seen;
    PipePair pipe;
    ran = pipe.Ready();
    if (!ran)
        return seen;
    if (scenario == Scenario::PostWithReportWaiting)
        pipe.Write(64);
    if (scenario == Scenario::PostWithZeroLengthWaiting)
        pipe.Write(0);

    unsigned char buffer[64] = {};
    OVERLAPPED overlapped{};
    overlapped.hEvent =
        CreateEventW(nullptr, TRUE, scenario == Scenario::PostOnIdleWithEventSet, nullptr);
    seen.postReturnedTrue = ReadFile(pipe.client, buffer, sizeof buffer, nullptr, &overlapped);
    seen.postError = seen.postReturnedTrue ? 0 : GetLastError();

    if (scenario == Scenario::LookWhilePending)
        Sleep(50);
    if (scenario == Scenario::CancelPending)
        CancelIoEx(pipe.client, &overlapped);
    const HANDLE posted = pipe.client;
    if (scenario == Scenario::ClosePending)
        pipe.CloseClient();
    // A completion is signalled by the time the step returns; a wait would hide a late one.
    seen.signalled = WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0;
    DWORD bytes = 0;
    seen.resultTrue = GetOverlappedResult(posted, &overlapped, &bytes, FALSE) != FALSE;
    seen.resultError = seen.resultTrue ? 0 : GetLastError();
    seen.bytes = bytes;

    // Nothing may stay in flight on the stack's block.
    if (scenario != Scenario::ClosePending && !seen.resultTrue &&
        seen.resultError == ERROR_IO_INCOMPLETE) {
        CancelIoEx(pipe.client, &overlapped);
        GetOverlappedResult(pipe.client, &overlapped, &bytes, TRUE);
    }
    CloseHandle(overlapped.hEvent);
    return seen;
}

void KernelTable() {
    for (const auto& behaviour : tavik::kernel::behaviours) {
        bool ran = false;
        const Observation seen = Run(behaviour.scenario, ran);
        const std::string differences = tavik::kernel::Differences(seen, behaviour.documented);
        Check(ran && differences.empty(),
              std::string("Wine's kernel: ") + behaviour.what +
                  (differences.empty() ? "" : " [differs: " + differences + "]"));
    }
}

} // namespace

TAVIK_SMOKE_GROUP("kernel", KernelTable);
