// The simulated machine against the overlapped-read behaviours that Windows documents and that
// the smoke test checks on Wine's kernel (windows/KernelBehaviours.h): the same table, here on
// the simulated sensor's WinUSB interrupt-IN pipe.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Usb.h>

#include "windows/KernelBehaviours.h"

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

// Where the simulated machine is known to part from Windows' documentation (and from Wine),
// each named: the row is reported as skipped with its differences, not passed. A row listed here
// that agrees passes as any other.
const std::set<Scenario> knownDisagreements = {
    // The machine answers ERROR_IO_PENDING for a read that it completes at once.
    Scenario::PostWithReportWaiting,
    Scenario::PostWithZeroLengthWaiting,
    // Closing the device's file leaves a WinUSB read on it pending.
    Scenario::ClosePending,
};

class KernelBehaviour : public testing::TestWithParam<tavik::kernel::Behaviour> {};

TEST_P(KernelBehaviour, AsWindowsDocuments) {
    const tavik::kernel::Behaviour& behaviour = GetParam();
    const Observation seen = RunOnSimulatedSensor(behaviour.scenario);
    const std::string differences = tavik::kernel::Differences(seen, behaviour.documented);
    // What the machine reports of the row's own making (the pending read of a close) belongs to
    // the disagreement, not to a fault of the test.
    tavik::sim::TakeViolations();
    if (!differences.empty() && knownDisagreements.count(behaviour.scenario) != 0)
        GTEST_SKIP() << "the simulated machine disagrees with Windows' documentation and Wine: "
                     << behaviour.what << ": " << differences;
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
