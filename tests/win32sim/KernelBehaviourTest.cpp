// The simulated machine against the overlapped-read behaviours that Windows documents and that
// the smoke test checks on Wine's kernel (support/KernelBehaviours.h): the same table, here on
// the simulated sensor's WinUSB interrupt-IN pipe.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Usb.h>

#include "support/KernelBehaviours.h"

namespace tavik::kernel {

// Rows print as what they check.
void PrintTo(const Behaviour& behaviour, std::ostream* out) {
    *out << behaviour.what;
}

} // namespace tavik::kernel

namespace {

using tavik::kernel::Observation;
using tavik::kernel::Scenario;

constexpr UCHAR sensorPipe = 0x81;

Observation RunOnSimulatedSensor(Scenario scenario) {
    tavik::sim::UsbDevice device =
        tavik::sim::AttachUsbDevice(tavik::sim::TouchSensorDescription());
    HANDLE file = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE usb = INVALID_HANDLE_VALUE;
    EXPECT_TRUE(device.OpenWinUsb(&file, &usb));
    // A read whose data is there may complete at once (ReadPipe TRUE), as Wine's kernel does;
    // the machine does so when asked, and otherwise completes it as pending.
    device.CompleteReadsAtOnce(scenario == Scenario::PostWithReportWaiting ||
                               scenario == Scenario::PostWithZeroLengthWaiting);
    if (scenario == Scenario::PostWithReportWaiting)
        device.QueueReport(sensorPipe, std::vector<uint8_t>(64, 0x5A));
    if (scenario == Scenario::PostWithZeroLengthWaiting)
        device.QueueReport(sensorPipe, {});

    Observation seen;
    UCHAR buffer[64] = {};
    OVERLAPPED overlapped{};
    overlapped.hEvent =
        CreateEventW(nullptr, TRUE, scenario == Scenario::PostOnIdleWithEventSet, nullptr);
    ULONG transferred = 0;
    seen.postReturnedTrue =
        WinUsb_ReadPipe(usb, sensorPipe, buffer, sizeof buffer, &transferred, &overlapped) != FALSE;
    seen.postError = seen.postReturnedTrue ? 0 : GetLastError();

    if (scenario == Scenario::CancelPending)
        WinUsb_AbortPipe(usb, sensorPipe);
    if (scenario == Scenario::ClosePending) {
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
    }
    seen.signalled = WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0;
    DWORD bytes = 0;
    seen.resultTrue = WinUsb_GetOverlappedResult(usb, &overlapped, &bytes, FALSE) != FALSE;
    seen.resultError = seen.resultTrue ? 0 : GetLastError();
    seen.bytes = bytes;

    if (!seen.resultTrue && seen.resultError == ERROR_IO_INCOMPLETE) {
        WinUsb_AbortPipe(usb, sensorPipe);
        WinUsb_GetOverlappedResult(usb, &overlapped, &bytes, TRUE);
    }
    WinUsb_Free(usb);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    CloseHandle(overlapped.hEvent);
    return seen;
}

class KernelBehaviour : public testing::TestWithParam<tavik::kernel::Behaviour> {};

TEST_P(KernelBehaviour, AsWindowsDocuments) {
    const tavik::kernel::Behaviour& behaviour = GetParam();
    const Observation seen = RunOnSimulatedSensor(behaviour.scenario);
    const std::string differences = tavik::kernel::Differences(seen, behaviour.documented);
    // The close row frees the interface after its file on purpose, which the machine reports.
    if (behaviour.scenario == Scenario::ClosePending)
        tavik::sim::TakeViolations();
    EXPECT_EQ(differences, "") << behaviour.what;
}

std::string RowName(const testing::TestParamInfo<tavik::kernel::Behaviour>& info) {
    static const char* const names[] = {
        "PostOnIdleWithEventSet", "LookWhilePending",          "CancelPending",
        "PostWithReportWaiting",  "PostWithZeroLengthWaiting", "ClosePending"};
    return names[static_cast<int>(info.param.scenario)];
}

INSTANTIATE_TEST_SUITE_P(Table, KernelBehaviour, testing::ValuesIn(tavik::kernel::behaviours),
                         RowName);

} // namespace
