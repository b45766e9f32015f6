// The simulated WinUSB's endpoint and power model, where a kinder simulation would hide a fault
// of the reader: the device's buffer, the IN pipes' policies, selective suspend, a system sleep,
// and a removal during a control transfer or before a query.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Usb.h>

#include "support/Entries.h"
#include "support/OpenedSensor.h"

namespace {

using tavik::sim::UsbDeviceDescription;
using tavik::test::HasEntry;

constexpr UCHAR sensorPipe = 0x81;

std::vector<uint8_t> Numbered(uint8_t n, size_t size = 64) {
    return std::vector<uint8_t>(size, n);
}

using Endpoint = tavik::test::OpenedSensor;

// While no read is pending the device keeps the newest of what it sends, as many as its buffer
// holds, and reads then take them oldest first; the buffer is the device's and outlives a file.
TEST_F(Endpoint, TheDeviceKeepsItsNewestReportsWhileNoReadIsPending) {
    const size_t kept = sensor.Description().deviceBufferReports;
    for (uint8_t n = 1; n <= kept + 2; ++n)
        sensor.QueueReport(sensorPipe, Numbered(n));
    EXPECT_EQ(sensor.BufferedReports(), kept);
    EXPECT_EQ(sensor.ReportsDropped(), 2u);
    DWORD transferred = 0;
    Post();
    ASSERT_TRUE(Result(transferred));
    EXPECT_EQ(buffer[0], 3);
    // Scripted failures go in order with the packets and are not dropped for room.
    sensor.QueueReadFailure(sensorPipe, ERROR_SEM_TIMEOUT);
    for (uint8_t n = 20; n < 20 + kept; ++n)
        sensor.QueueReport(sensorPipe, Numbered(n));
    EXPECT_EQ(sensor.ReportsDropped(), 9u);

    // Another client later finds what the device kept.
    WinUsb_Free(usb);
    CloseHandle(file);
    ASSERT_TRUE(sensor.OpenWinUsb(&file, &usb));
    EXPECT_EQ(sensor.BufferedReports(), kept);
    Post();
    EXPECT_FALSE(Result(transferred));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    Post();
    ASSERT_TRUE(Result(transferred));
    EXPECT_EQ(buffer[0], 20);
}

// A sensor whose packets may be longer than the 64-byte read.
class LongPackets : public tavik::test::OpenedSensor {
protected:
    UsbDeviceDescription Describe() const override {
        auto description = tavik::sim::TouchSensorDescription();
        description.pipes[0].MaximumPacketSize = 128;
        return description;
    }
};

// Reads of 64 bytes after a 100-byte packet and a 64-byte one, under each documented policy
// setting (and each reading of the rest WinUSB keeps).
TEST_F(LongPackets, PoliciesDecideWhatBecomesOfTheRestOfALongPacket) {
    const struct {
        const char* name;
        bool allowPartialReads;
        bool autoFlush;
        bool restAlone; // UsbAssumptions::keptRestCompletesNextRead
        DWORD firstError;
        std::vector<DWORD> lengths; // of the next reads
        std::vector<uint8_t> firstBytes;
    } cases[] = {
        {"the defaults: the rest is kept for the next read",
         true,
         false,
         true,
         ERROR_SUCCESS,
         {64, 36, 64},
         {1, 1, 2}},
        {"the kept rest opens the next read instead",
         true,
         false,
         false,
         ERROR_SUCCESS,
         {64, 64},
         {1, 1}},
        {"AUTO_FLUSH: the rest is discarded", true, true, true, ERROR_SUCCESS, {64, 64}, {1, 2}},
        {"no partial reads: the read fails", false, false, true, ERROR_BAD_LENGTH, {64}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavik::sim::UsbAssumptions assumptions;
        assumptions.keptRestCompletesNextRead = c.restAlone;
        tavik::sim::SetUsbAssumptions(assumptions);
        ASSERT_TRUE(SetPolicy(ALLOW_PARTIAL_READS, c.allowPartialReads));
        ASSERT_TRUE(SetPolicy(AUTO_FLUSH, c.autoFlush));
        sensor.QueueReport(sensorPipe, Numbered(1, 100));
        sensor.QueueReport(sensorPipe, Numbered(2, 64));
        DWORD transferred = 0;
        Post(64);
        if (c.firstError != ERROR_SUCCESS) {
            EXPECT_FALSE(Result(transferred));
            EXPECT_EQ(GetLastError(), c.firstError);
        }
        std::vector<DWORD> lengths;
        std::vector<uint8_t> firstBytes;
        if (c.firstError == ERROR_SUCCESS) {
            ASSERT_TRUE(Result(transferred));
            lengths.push_back(transferred);
            firstBytes.push_back(buffer[0]);
        }
        while (sensor.BufferedReports() > 0 || lengths.size() < c.lengths.size()) {
            Post(64);
            if (!Result(transferred))
                break;
            lengths.push_back(transferred);
            firstBytes.push_back(buffer[0]);
        }
        EXPECT_EQ(lengths, c.lengths);
        EXPECT_EQ(firstBytes, c.firstBytes);
        WinUsb_AbortPipe(usb, sensorPipe);
        WinUsb_ResetPipe(usb, sensorPipe); // nothing kept for the next case
    }
}

// The policies that change when a read ends, or whether it may start.
TEST_F(Endpoint, ShortPacketsRawIoAndStallsFollowTheirPolicies) {
    DWORD transferred = 0;
    // IGNORE_SHORT_PACKETS: short packets end no read; a full buffer does.
    ASSERT_TRUE(SetPolicy(IGNORE_SHORT_PACKETS, true));
    Post();
    sensor.QueueReport(sensorPipe, Numbered(1, 19));
    sensor.QueueReport(sensorPipe, {});
    EXPECT_EQ(sensor.PendingReads(), 1u);
    sensor.QueueReport(sensorPipe, Numbered(2, 45));
    ASSERT_TRUE(Result(transferred));
    EXPECT_EQ(transferred, 64u);
    EXPECT_EQ(buffer[18], 1);
    EXPECT_EQ(buffer[19], 2);
    ASSERT_TRUE(SetPolicy(IGNORE_SHORT_PACKETS, false));

    // RAW_IO: reads of whole packets only.
    ASSERT_TRUE(SetPolicy(RAW_IO, true));
    EXPECT_FALSE(Post(32));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(Post(64));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    WinUsb_AbortPipe(usb, sensorPipe);
    ASSERT_TRUE(SetPolicy(RAW_IO, false));

    // AUTO_CLEAR_STALL: the halted read fails, and the pipe clears itself without a reset.
    ASSERT_TRUE(SetPolicy(AUTO_CLEAR_STALL, true));
    Post();
    sensor.StallPipe(sensorPipe);
    EXPECT_FALSE(Result(transferred));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    sensor.QueueReport(sensorPipe, Numbered(3));
    Post();
    ASSERT_TRUE(Result(transferred));
    EXPECT_EQ(buffer[0], 3);
    EXPECT_EQ(sensor.PipeResets(), 0u);
}

TEST_F(Endpoint, ATransferTimeOutOnTheInPipeCancelsAReadThatWaitsTooLong) {
    tavik::sim::UseVirtualTime(true);
    ULONG timeoutMs = 100;
    ASSERT_TRUE(
        WinUsb_SetPipePolicy(usb, sensorPipe, PIPE_TRANSFER_TIMEOUT, sizeof timeoutMs, &timeoutMs));
    Post();
    tavik::sim::AdvanceMs(99.0);
    EXPECT_EQ(sensor.PendingReads(), 1u);
    tavik::sim::AdvanceMs(1.0);
    DWORD transferred = 0;
    EXPECT_FALSE(Result(transferred));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    // A read that completes in time is not cancelled later.
    Post();
    sensor.QueueReport(sensorPipe, Numbered(1));
    tavik::sim::AdvanceMs(200.0);
    EXPECT_TRUE(Result(transferred));
}

TEST_F(Endpoint, PoliciesTakeTheirDocumentedSizesOnPipesThatExist) {
    UCHAR on = TRUE;
    ULONG ms = 10;
    EXPECT_FALSE(WinUsb_SetPipePolicy(usb, sensorPipe, AUTO_FLUSH, sizeof ms, &ms));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(WinUsb_SetPipePolicy(usb, sensorPipe, PIPE_TRANSFER_TIMEOUT, sizeof on, &on));
    EXPECT_FALSE(WinUsb_SetPipePolicy(usb, 0x82, AUTO_FLUSH, sizeof on, &on));
    EXPECT_FALSE(WinUsb_SetPipePolicy(usb, sensorPipe, MAXIMUM_TRANSFER_SIZE, sizeof ms, &ms));
    EXPECT_FALSE(WinUsb_SetPipePolicy(usb, sensorPipe, 0x42, sizeof on, &on));
    // Documented for IN pipes: accepted on the control pipe, with no effect there.
    EXPECT_TRUE(WinUsb_SetPipePolicy(usb, 0x00, AUTO_FLUSH, sizeof on, &on));
    EXPECT_EQ(sensor.PipePolicy(0x00, AUTO_FLUSH), 0u);
    EXPECT_TRUE(SetPolicy(AUTO_FLUSH, true));
    EXPECT_EQ(sensor.PipePolicy(sensorPipe, AUTO_FLUSH), 1u);
    // A new client starts from the defaults.
    WinUsb_Free(usb);
    CloseHandle(file);
    ASSERT_TRUE(sensor.OpenWinUsb(&file, &usb));
    EXPECT_EQ(sensor.PipePolicy(sensorPipe, AUTO_FLUSH), 0u);
    EXPECT_EQ(sensor.PipePolicy(sensorPipe, ALLOW_PARTIAL_READS), 1u);
    EXPECT_EQ(sensor.PipePolicy(0x00, PIPE_TRANSFER_TIMEOUT), 5000u);
}

// Selective suspend needs the INF's consent (and, for a device that cannot wake itself,
// DeviceIdleIgnoreWakeEnable) and AUTO_SUSPEND, then SUSPEND_DELAY ms with nothing but IN reads
// pending. Suspended, a device without remote wake-up keeps its reports until the host wakes it.
TEST(SimulatedPower, SelectiveSuspendFollowsTheInfThePolicyAndTheDelay) {
    const struct {
        const char* name;
        bool idleEnabled;
        bool ignoreWakeEnable;
        bool remoteWake;
        bool autoSuspend;
        bool suspended;
        bool delivered;
    } cases[] = {
        {"the touch sensor's INF, AUTO_SUSPEND on", true, true, false, true, true, false},
        {"the touch sensor's INF, AUTO_SUSPEND off", true, true, false, false, false, true},
        {"an INF without DeviceIdleEnabled", false, true, false, true, false, true},
        {"no remote wake-up and no DeviceIdleIgnoreWakeEnable", true, false, false, true, false,
         true},
        {"a device that wakes itself", true, false, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavik::sim::Reset();
        tavik::sim::UseVirtualTime(true);
        auto description = tavik::sim::TouchSensorDescription();
        description.power.idleEnabled = c.idleEnabled;
        description.power.ignoreWakeEnable = c.ignoreWakeEnable;
        description.power.remoteWake = c.remoteWake;
        tavik::sim::UsbDevice sensor = tavik::sim::AttachUsbDevice(description);
        HANDLE file = INVALID_HANDLE_VALUE;
        WINUSB_INTERFACE_HANDLE usb = nullptr;
        ASSERT_TRUE(sensor.OpenWinUsb(&file, &usb));
        EXPECT_TRUE(sensor.Power().autoSuspend); // DefaultIdleState
        UCHAR autoSuspend = c.autoSuspend ? TRUE : FALSE;
        ASSERT_TRUE(WinUsb_SetPowerPolicy(usb, AUTO_SUSPEND, sizeof autoSuspend, &autoSuspend));
        ULONG delayMs = 1000;
        ASSERT_TRUE(WinUsb_SetPowerPolicy(usb, SUSPEND_DELAY, sizeof delayMs, &delayMs));
        UCHAR buffer[64] = {};
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        WinUsb_ReadPipe(usb, sensorPipe, buffer, sizeof buffer, nullptr, &overlapped);
        tavik::sim::AdvanceMs(999.0);
        EXPECT_FALSE(sensor.Power().suspended);
        tavik::sim::AdvanceMs(1.0);
        EXPECT_EQ(sensor.Power().suspended, c.suspended);
        sensor.QueueReport(sensorPipe, Numbered(7));
        EXPECT_EQ(sensor.PendingReads(), c.delivered ? 0u : 1u);
        if (!c.delivered) {
            // A control transfer wakes it, and the report goes.
            WINUSB_SETUP_PACKET setup{0x21, 0x09, 0x0303, 0, 0};
            EXPECT_TRUE(WinUsb_ControlTransfer(usb, setup, nullptr, 0, nullptr, nullptr));
            EXPECT_EQ(sensor.PendingReads(), 0u);
        }
        EXPECT_EQ(buffer[0], 7);
        WinUsb_Free(usb);
        CloseHandle(file);
        CloseHandle(overlapped.hEvent);
    }
}

// What may wake a suspended device without remote wake-up: switching AUTO_SUSPEND off, and (an
// assumed rule that can be switched off) a newly posted read.
TEST(SimulatedPower, ThePolicyOffOrANewReadWakesTheDevice) {
    for (const bool newReadResumes : {true, false}) {
        SCOPED_TRACE(newReadResumes ? "a new read resumes" : "a new read does not resume");
        tavik::sim::Reset();
        tavik::sim::UseVirtualTime(true);
        tavik::sim::UsbAssumptions assumptions;
        assumptions.newReadResumes = newReadResumes;
        tavik::sim::SetUsbAssumptions(assumptions);
        tavik::sim::UsbDevice sensor =
            tavik::sim::AttachUsbDevice(tavik::sim::TouchSensorDescription());
        HANDLE file = INVALID_HANDLE_VALUE;
        WINUSB_INTERFACE_HANDLE usb = nullptr;
        ASSERT_TRUE(sensor.OpenWinUsb(&file, &usb));
        tavik::sim::AdvanceMs(5000.0);
        ASSERT_TRUE(sensor.Power().suspended);
        sensor.QueueReport(sensorPipe, Numbered(1));
        UCHAR buffer[64] = {};
        OVERLAPPED overlapped{};
        WinUsb_ReadPipe(usb, sensorPipe, buffer, sizeof buffer, nullptr, &overlapped);
        EXPECT_EQ(sensor.PendingReads(), newReadResumes ? 0u : 1u);
        UCHAR off = FALSE;
        ASSERT_TRUE(WinUsb_SetPowerPolicy(usb, AUTO_SUSPEND, sizeof off, &off));
        EXPECT_EQ(sensor.PendingReads(), 0u);
        EXPECT_FALSE(sensor.Power().suspended);
        EXPECT_EQ(buffer[0], 1);
        EXPECT_EQ(sensor.Power().resumes, 1u);
        // Policies go back to the INF's defaults with the client.
        WinUsb_Free(usb);
        EXPECT_TRUE(sensor.Power().autoSuspend);
        CloseHandle(file);
    }
}

// A system sleep, under both readings, and the pipes reset on the way back where asked.
TEST(SimulatedPower, SystemSleepCancelsTheReadsOrBringsTheDevicesBackAnew) {
    tavik::sim::UsbDevice sensor =
        tavik::sim::AttachUsbDevice(tavik::sim::TouchSensorDescription());
    HANDLE file = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    ASSERT_TRUE(sensor.OpenWinUsb(&file, &usb));
    UCHAR on = TRUE;
    ASSERT_TRUE(WinUsb_SetPipePolicy(usb, sensorPipe, RESET_PIPE_ON_RESUME, sizeof on, &on));
    sensor.StallPipe(sensorPipe);
    UCHAR buffer[64] = {};
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    sensor.QueueReport(sensorPipe, Numbered(1)); // waits behind the halt, lost in the sleep
    EXPECT_TRUE(tavik::sim::SleepAndWake(tavik::sim::SleepOutcome::ReadsCancelled).empty());
    EXPECT_EQ(sensor.BufferedReports(), 0u);
    EXPECT_EQ(sensor.Power().pipeResetsOnResume, 1u);
    WinUsb_ReadPipe(usb, sensorPipe, buffer, sizeof buffer, nullptr, &overlapped);
    EXPECT_EQ(sensor.PendingReads(), 1u) << "the reset cleared the halt";
    tavik::sim::SleepAndWake(tavik::sim::SleepOutcome::ReadsCancelled);
    DWORD transferred = 0;
    EXPECT_FALSE(WinUsb_GetOverlappedResult(usb, &overlapped, &transferred, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    WinUsb_ReadPipe(usb, sensorPipe, buffer, sizeof buffer, nullptr, &overlapped);
    const auto anew = tavik::sim::SleepAndWake(tavik::sim::SleepOutcome::DevicesReturnAnew,
                                               tavik::sim::windows7Removal);
    ASSERT_EQ(anew.size(), 1u);
    EXPECT_FALSE(sensor.Present());
    EXPECT_TRUE(anew[0].Present());
    EXPECT_FALSE(WinUsb_GetOverlappedResult(usb, &overlapped, &transferred, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    WinUsb_Free(usb);
    CloseHandle(file);
    CloseHandle(overlapped.hEvent);
}

// A removal fails the control transfer it comes during, and every query after it.
TEST_F(Endpoint, RemovalFailsATransferUnderWayAndTheQueriesAfterIt) {
    tavik::sim::UseVirtualTime(true);
    sensor.SetControlTransferDuration(300.0);
    sensor.UnplugAt(tavik::sim::NowMs() + 100.0, tavik::sim::windows10Removal);
    WINUSB_SETUP_PACKET setup{0x21, 0x09, 0x0303, 0, 0};
    EXPECT_FALSE(WinUsb_ControlTransfer(usb, setup, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_COMMAND));
    USB_INTERFACE_DESCRIPTOR descriptor{};
    EXPECT_FALSE(WinUsb_QueryInterfaceSettings(usb, 0, &descriptor));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_COMMAND));
    WINUSB_PIPE_INFORMATION pipe{};
    EXPECT_FALSE(WinUsb_QueryPipe(usb, 0, 0, &pipe));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_COMMAND));
    EXPECT_FALSE(SetPolicy(AUTO_FLUSH, true));
    UCHAR off = FALSE;
    EXPECT_FALSE(WinUsb_SetPowerPolicy(usb, AUTO_SUSPEND, sizeof off, &off));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_COMMAND));
}

// Freeing the interface while a control transfer is under way on it frees what that caller
// still uses.
TEST_F(Endpoint, FreeingTheInterfaceDuringAControlTransferIsAViolation) {
    tavik::sim::UseVirtualTime(true);
    sensor.SetControlTransferDuration(300.0);
    tavik::sim::ScheduleAt(tavik::sim::NowMs() + 100.0, [this] {
        WinUsb_Free(usb);
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
    });
    WINUSB_SETUP_PACKET setup{0x21, 0x09, 0x0303, 0, 0};
    WinUsb_ControlTransfer(usb, setup, nullptr, 0, nullptr, nullptr);
    EXPECT_TRUE(HasEntry(tavik::sim::TakeViolations(), "while a control transfer is under way"));
    ASSERT_TRUE(sensor.OpenWinUsb(&file, &usb));
}

} // namespace
