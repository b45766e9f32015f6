// The simulated WinUSB refuses what WinUSB refuses: one client per device, an interface that
// lives on its file, reads that complete at once, packets of their true length, stalled pipes,
// removal as each Windows version reports it, inactive interfaces, control transfers that take
// time.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Usb.h>

#include "support/Entries.h"
#include "support/OpenedSensor.h"

namespace {

using tavik::sim::AttachUsbDevice;
using tavik::sim::TouchSensorDescription;
using tavik::sim::UsbDevice;
using tavik::test::HasEntry;

HANDLE OpenFile(const UsbDevice& device) {
    return CreateFileW(device.Description().devicePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

// An opened interface and one read block.
using StrictWinUsb = tavik::test::OpenedSensor;

TEST_F(StrictWinUsb, OneClientAtATimeAndTheInterfaceLivesOnItsFile) {
    // WinUSB is not shared: while the device's file is open, every other open is refused.
    EXPECT_EQ(OpenFile(sensor), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // The interface talks through its file: closed, the calls have no handle, and freeing the
    // interface afterwards is the wrong order.
    CloseHandle(file);
    EXPECT_FALSE(Post());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(WinUsb_Free(usb));
    EXPECT_TRUE(HasEntry(tavik::sim::TakeViolations(), "WinUsb_Free after"));
    file = OpenFile(sensor); // free again
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WinUsb_Initialize(file, &usb));

    // INVALID_HANDLE_VALUE is no interface; NULL is refused as documented.
    USB_INTERFACE_DESCRIPTOR descriptor{};
    EXPECT_FALSE(WinUsb_QueryInterfaceSettings(INVALID_HANDLE_VALUE, 0, &descriptor));
    EXPECT_TRUE(HasEntry(tavik::sim::TakeViolations(), "INVALID_HANDLE_VALUE"));
    EXPECT_FALSE(WinUsb_QueryInterfaceSettings(nullptr, 0, &descriptor));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(tavik::sim::TakeViolations().empty());
}

TEST_F(StrictWinUsb, PacketsCompleteWithTheirTrueLengthAndWriteOnlyTheirBytes) {
    for (const size_t size : {size_t{0}, size_t{19}, size_t{64}}) {
        SCOPED_TRACE(size);
        Post();
        sensor.QueueReport(sensorPipe, std::vector<uint8_t>(size, 0x11));
        DWORD transferred = 99;
        ASSERT_TRUE(Result(transferred));
        EXPECT_EQ(transferred, static_cast<DWORD>(size));
        if (transferred < 64) {
            EXPECT_EQ(buffer[transferred], 0xCC);
        }
    }
    // The endpoint's packets hold 64 bytes: a longer one is no packet a device can send.
    Post();
    sensor.QueueReport(sensorPipe, std::vector<uint8_t>(80, 0x11));
    EXPECT_TRUE(HasEntry(tavik::sim::TakeViolations(), "a packet of 80 bytes"));
    EXPECT_EQ(sensor.PendingReads(), 1u);
}

TEST_F(StrictWinUsb, ReadThatCompletesAtOnceReturnsTrueAndStillSignals) {
    sensor.CompleteReadsAtOnce(true);
    sensor.QueueReport(sensorPipe, std::vector<uint8_t>(10, 0x22));
    EXPECT_TRUE(Post());
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD transferred = 0;
    EXPECT_TRUE(Result(transferred));
    EXPECT_EQ(transferred, 10u);
    // Nothing queued: the read starts pending as usual.
    EXPECT_FALSE(Post());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
}

TEST_F(StrictWinUsb, StalledPipeFailsEveryReadUntilReset) {
    Post();
    sensor.QueueReport(sensorPipe, std::vector<uint8_t>(64, 0x33)); // completes the pending read
    sensor.StallPipe(sensorPipe);
    sensor.QueueReport(sensorPipe, std::vector<uint8_t>(64, 0x44)); // waits for the reset
    for (int i = 0; i < 3; ++i) {
        Post();
        DWORD transferred = 0;
        EXPECT_FALSE(Result(transferred));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    }
    EXPECT_TRUE(WinUsb_ResetPipe(usb, sensorPipe));
    Post();
    DWORD transferred = 0;
    EXPECT_TRUE(Result(transferred));
    EXPECT_EQ(buffer[0], 0x44);
    EXPECT_EQ(sensor.PipeResets(), 1u);

    // A device that halts again at once: the reset does not help.
    sensor.StallPipe(sensorPipe, false);
    EXPECT_TRUE(WinUsb_ResetPipe(usb, sensorPipe));
    Post();
    EXPECT_FALSE(Result(transferred));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
}

TEST_F(StrictWinUsb, RemovalGivesTheErrorsOfTheWindowsVersion) {
    Post();
    sensor.Unplug(tavik::sim::windows10Removal);
    DWORD transferred = 0;
    EXPECT_FALSE(Result(transferred));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DEVICE));
    EXPECT_FALSE(Post());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_COMMAND));
    EXPECT_FALSE(WinUsb_ResetPipe(usb, sensorPipe));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_COMMAND));
    EXPECT_EQ(OpenFile(sensor), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(StrictWinUsb, ControlTransferOutlastingItsTimeOutFailsAfterIt) {
    tavik::sim::UseVirtualTime(true);
    WINUSB_SETUP_PACKET setup{0x21, 0x09, 0x0303, 0, 0};
    sensor.SetControlTransferDuration(8000.0);
    const double start = tavik::sim::NowMs();
    // WinUSB's default for control transfers is five seconds.
    EXPECT_FALSE(WinUsb_ControlTransfer(usb, setup, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_EQ(tavik::sim::NowMs() - start, 5000.0);

    ULONG timeoutMs = 300;
    EXPECT_FALSE(WinUsb_SetPipePolicy(usb, 0x00, PIPE_TRANSFER_TIMEOUT, 2, &timeoutMs));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_TRUE(
        WinUsb_SetPipePolicy(usb, 0x00, PIPE_TRANSFER_TIMEOUT, sizeof timeoutMs, &timeoutMs));
    EXPECT_FALSE(WinUsb_ControlTransfer(usb, setup, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(tavik::sim::NowMs() - start, 5300.0);
    sensor.SetControlTransferDuration(200.0);
    EXPECT_TRUE(WinUsb_ControlTransfer(usb, setup, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(tavik::sim::NowMs() - start, 5500.0);
    EXPECT_EQ(sensor.ControlTransfers().size(), 3u);
}

TEST(StrictDeviceSetup, InactiveInterfaceIsEnumeratedWithoutAnInterface) {
    auto description = TouchSensorDescription();
    description.interfaceActive = false;
    UsbDevice idle = AttachUsbDevice(description);
    const GUID sensorClass = tavik::sim::TouchSensorInterfaceClass();
    HDEVINFO set =
        SetupDiGetClassDevsW(&sensorClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    EXPECT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));
    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof interfaceData;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, &info, &sensorClass, 0, &interfaceData));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_EQ(OpenFile(idle), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

} // namespace
