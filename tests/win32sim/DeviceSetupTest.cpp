// The simulated device setup and devices that come and go: what the reader's discovery and its
// pump rely on the machine to refuse or report as Windows does.
#include <gtest/gtest.h>

#include <cstddef>
#include <future>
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

const GUID sensorClass = tavik::sim::TouchSensorInterfaceClass();

HDEVINFO SensorSet(DWORD flags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE) {
    return SetupDiGetClassDevsW(&sensorClass, nullptr, nullptr, flags);
}

// The instance numbers of the set's devices, in enumeration order, and the error that ended it.
std::vector<DWORD> Members(HDEVINFO set, DWORD& endError) {
    std::vector<DWORD> members;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i)
        members.push_back(info.DevInst);
    endError = GetLastError();
    return members;
}

TEST(SimulatedDeviceSetup, SetsHoldThePresentDevicesOfTheClassWhenMade) {
    AttachUsbDevice(TouchSensorDescription(0));
    auto other = TouchSensorDescription(1);
    other.interfaceClass.Data1 ^= 1;
    AttachUsbDevice(other);
    UsbDevice gone = AttachUsbDevice(TouchSensorDescription(2));
    AttachUsbDevice(TouchSensorDescription(3));
    gone.Unplug();

    HDEVINFO present = SensorSet();
    HDEVINFO all = SensorSet(DIGCF_DEVICEINTERFACE);
    AttachUsbDevice(TouchSensorDescription(4)); // too late for both
    ASSERT_NE(present, INVALID_HANDLE_VALUE);
    DWORD endError = 0;
    EXPECT_EQ(Members(present, endError).size(), 2u);
    EXPECT_EQ(endError, ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(Members(all, endError).size(), 3u);
    EXPECT_EQ(tavik::sim::DeviceInfoSetsCreated(), 2u);

    // A device's interface of its class, and no second one.
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(present, 1, &info));
    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof interfaceData;
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(present, &info, &sensorClass, 0, &interfaceData));
    EXPECT_TRUE(interfaceData.InterfaceClassGuid == sensorClass);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(present, &info, &sensorClass, 1, &interfaceData));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_FALSE(
        SetupDiEnumDeviceInterfaces(present, &info, &other.interfaceClass, 0, &interfaceData));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(present));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(all));
}

TEST(SimulatedDeviceSetup, RecordsWithTheWrongSizeAreRefused) {
    AttachUsbDevice(TouchSensorDescription());
    HDEVINFO set = SensorSet();
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info + 4;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    info.cbSize = sizeof info;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));
    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = 0;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, &info, &sensorClass, 0, &interfaceData));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    SetupDiDestroyDeviceInfoList(set);
}

TEST(SimulatedDeviceSetup, InterfaceDetailNeedsTheSizeQueryAndTheFixedPartsSize) {
    UsbDevice sensor = AttachUsbDevice(TouchSensorDescription());
    HDEVINFO set = SensorSet();
    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof interfaceData;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &sensorClass, 0, &interfaceData));

    DWORD required = 0;
    EXPECT_FALSE(
        SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    const std::wstring& path = sensor.Description().devicePath;
    EXPECT_EQ(required, offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                            (path.size() + 1) * sizeof(WCHAR));

    std::vector<unsigned char> record(required + 16, 0xCC);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(record.data());
    // cbSize must be the fixed part's size, not the buffer's.
    detail->cbSize = required;
    EXPECT_FALSE(
        SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, detail, required, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, detail, required - 1,
                                                  nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(record[required - 1], 0xCC);

    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(
        SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, detail, required, nullptr, &info));
    EXPECT_EQ(std::wstring(detail->DevicePath), path);
    EXPECT_EQ(record[required], 0xCC); // nothing past the size given
    SetupDiDestroyDeviceInfoList(set);
}

TEST(SimulatedDeviceSetup, HardwareIdentifierIsAListOfStringsThatMustFit) {
    AttachUsbDevice(TouchSensorDescription(0, L"0102"));
    HDEVINFO set = SensorSet();
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));

    const std::wstring first = L"USB\\VID_FFFF&PID_000D&REV_0102";
    const std::wstring second = L"USB\\VID_FFFF&PID_000D";
    const DWORD size = static_cast<DWORD>((first.size() + second.size() + 3) * sizeof(WCHAR));
    std::vector<WCHAR> buffer(first.size() + second.size() + 3 + 4, L'#');
    DWORD type = 0;
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(
        set, &info, SPDRP_HARDWAREID, &type, reinterpret_cast<PBYTE>(buffer.data()),
        static_cast<DWORD>(size - sizeof(WCHAR)), &required));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, size);
    // Undefined content on Windows; here the part that fit, and nothing past the size given.
    EXPECT_EQ(buffer[0], L'U');
    EXPECT_EQ(buffer[first.size() + second.size() + 2], L'#');

    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(
        set, &info, SPDRP_HARDWAREID, &type, reinterpret_cast<PBYTE>(buffer.data()),
        static_cast<DWORD>(buffer.size() * sizeof(WCHAR)), &required));
    EXPECT_EQ(type, REG_MULTI_SZ);
    std::wstring expected = first + L'\0' + second + L'\0' + L'\0' + L"####";
    EXPECT_EQ(std::wstring(buffer.begin(), buffer.end()), expected);
    SetupDiDestroyDeviceInfoList(set);
}

TEST(SimulatedDeviceSetup, SetsMustBeDestroyedOnce) {
    HDEVINFO kept = SensorSet();
    EXPECT_TRUE(HasEntry(tavik::sim::Leaks(), "device information set handle"));
    EXPECT_FALSE(CloseHandle(kept)); // not the way to release a set
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(kept));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(kept));
    const auto violations = tavik::sim::TakeViolations();
    EXPECT_TRUE(HasEntry(violations, "release call of its own"));
    EXPECT_TRUE(HasEntry(violations, "closed a device information set handle twice"));

    tavik::sim::FailSetupDiGetClassDevs(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(SensorSet(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

// An opened sensor interface with one read posted.
using UnpluggedSensor = tavik::test::OpenedSensor;

TEST_F(UnpluggedSensor, PendingReadsFailAndEverythingNewFailsAtOnce) {
    Post();
    sensor.QueueReport(0x82, std::vector<uint8_t>(64, 1)); // dropped with the device
    ASSERT_TRUE(sensor.Present());
    sensor.Unplug();
    EXPECT_FALSE(sensor.Present());
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
    DWORD transferred = 0;
    EXPECT_FALSE(Result(transferred));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);

    EXPECT_FALSE(Post());
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(sensor.PendingReads(), 0u);
    WINUSB_SETUP_PACKET setup{0x21, 0x09, 0x0303, 0, 0};
    EXPECT_FALSE(WinUsb_ControlTransfer(usb, setup, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(CreateFileW(sensor.Description().devicePath.c_str(), GENERIC_READ, 0, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(sensor.ReadPipesPosted(), std::vector<uint8_t>{sensorPipe});
}

TEST_F(UnpluggedSensor, ArrivalAndRemovalFollowTheVirtualClock) {
    tavik::sim::UseVirtualTime(true);
    const double now = tavik::sim::NowMs();
    sensor.UnplugAt(now + 300.0, ERROR_GEN_FAILURE);
    tavik::sim::AttachUsbDeviceAt(now + 500.0, TouchSensorDescription(1));
    Post();
    Sleep(299);
    EXPECT_TRUE(sensor.Present());
    EXPECT_EQ(sensor.PendingReads(), 1u);
    Sleep(1);
    EXPECT_FALSE(sensor.Present());
    DWORD transferred = 0;
    EXPECT_FALSE(Result(transferred));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(tavik::sim::UsbDevices().size(), 1u);
    Sleep(200);
    ASSERT_EQ(tavik::sim::UsbDevices().size(), 2u);
    EXPECT_TRUE(tavik::sim::UsbDevices()[1].Present());
}

TEST_F(UnpluggedSensor, WaitForPendingReadsReturnsOnceAnotherThreadPosted) {
    std::promise<void> go;
    std::future<void> posted = std::async(std::launch::async, [&] {
        go.get_future().wait();
        Post();
    });
    go.set_value();
    sensor.WaitForPendingReads(1);
    posted.get();
    EXPECT_EQ(sensor.PendingReads(), 1u);
}

} // namespace
