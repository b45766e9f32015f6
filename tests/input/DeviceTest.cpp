// The reader's device side on the simulated machine: discovery and the nine attempts of Open (in
// virtual time), Close, the firmware version and bypass mode.
#include <gtest/gtest.h>

#include <memory>

#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Usb.h>

#include "support/SensorReader.h"

namespace {

using orvo::pc::tavik::TavikDeviceReader;
using tavik::sim::AttachUsbDevice;
using tavik::sim::TouchSensorDescription;
using tavik::sim::UsbDevice;
using tavik::test::OpenHandles;
using tavik::test::SensorReader;

class Device : public testing::Test {
protected:
    void SetUp() override {
        tavik::sim::UseVirtualTime(true);
        start = tavik::sim::NowMs();
    }
    double Elapsed() const { return tavik::sim::NowMs() - start; }
    double start = 0.0;
};

TEST_F(Device, OpenWithoutSensorMakesNineAttemptsOverTwoSeconds) {
    SensorReader reader;
    EXPECT_EQ(reader.LastOpenError(), TavikDeviceReader::OpenError::None);
    EXPECT_EQ(reader.Open(), 0);
    EXPECT_EQ(reader.LastOpenError(), TavikDeviceReader::OpenError::NoSensor);
    EXPECT_FALSE(reader.deviceOpen);
    EXPECT_EQ(tavik::sim::DeviceInfoSetsCreated(), 9u);
    EXPECT_EQ(tavik::sim::SleepCalls(), std::vector<uint32_t>(8, 250));
    EXPECT_EQ(Elapsed(), 2000.0);
    // Nothing was opened, so WinUSB was never asked to initialise it.
    EXPECT_EQ(tavik::sim::WinUsbInitializeCalls(), 0u);
    EXPECT_EQ(reader.deviceHandle, INVALID_HANDLE_VALUE);
}

TEST_F(Device, SensorPluggedInOneSecondLaterIsOpened) {
    tavik::sim::AttachUsbDeviceAt(start + 1000.0, TouchSensorDescription());
    SensorReader reader;
    EXPECT_EQ(reader.Open(), 1);
    EXPECT_EQ(tavik::sim::SleepCalls(), std::vector<uint32_t>(4, 250));
    UsbDevice sensor = tavik::sim::UsbDevices().at(0);
    EXPECT_EQ(sensor.OpenInterfaces(), 1u);

    // An open reader answers at once, without looking for devices again.
    EXPECT_EQ(reader.Open(), 1);
    EXPECT_EQ(tavik::sim::DeviceInfoSetsCreated(), 5u);
    EXPECT_EQ(reader.Close(), 1);
    EXPECT_EQ(sensor.OpenInterfaces(), 0u);
}

// How each present device of the class fails, if it does.
enum class Fault {
    None,
    HeldByAnotherProgram,
    SharingViolation,
    CannotOpen,
    WinUsbFails,
    Inactive
};

UsbDevice AttachWith(int index, const std::wstring& revision, Fault fault) {
    auto description = TouchSensorDescription(index, revision);
    description.interfaceActive = fault != Fault::Inactive;
    UsbDevice device = AttachUsbDevice(description);
    if (fault == Fault::HeldByAnotherProgram)
        device.FailCreateFile(ERROR_ACCESS_DENIED);
    if (fault == Fault::SharingViolation)
        device.FailCreateFile(ERROR_SHARING_VIOLATION);
    if (fault == Fault::CannotOpen)
        device.FailCreateFile(ERROR_GEN_FAILURE);
    if (fault == Fault::WinUsbFails)
        device.FailWinUsbInitialize(ERROR_GEN_FAILURE);
    return device;
}

// Discovery goes past every device that does not open, whatever the reason, opens the first that
// does, and takes that one's version; when none opens, LastOpenError tells the furthest any got.
TEST_F(Device, DiscoveryOpensTheFirstDeviceThatOpensAndTellsWhyNoneDid) {
    using OpenError = TavikDeviceReader::OpenError;
    const struct {
        const char* name;
        std::vector<Fault> devices; // REV_0900, REV_0102, REV_0305 in this order
        int opened;                 // the index of the device opened, or -1
        OpenError error;
        DWORD systemError;
    } cases[] = {
        {"no sensor", {}, -1, OpenError::NoSensor, 0},
        {"the only one healthy", {Fault::None}, 0, OpenError::None, 0},
        {"the first held by another program",
         {Fault::HeldByAnotherProgram, Fault::None},
         1,
         OpenError::None,
         0},
        {"the first's WinUSB fails", {Fault::WinUsbFails, Fault::None}, 1, OpenError::None, 0},
        {"the first inactive", {Fault::Inactive, Fault::None}, 1, OpenError::None, 0},
        {"three, the last healthy",
         {Fault::CannotOpen, Fault::HeldByAnotherProgram, Fault::None},
         2,
         OpenError::None,
         0},
        {"held by another program",
         {Fault::HeldByAnotherProgram},
         -1,
         OpenError::InUse,
         ERROR_ACCESS_DENIED},
        {"shared", {Fault::SharingViolation}, -1, OpenError::InUse, ERROR_SHARING_VIOLATION},
        {"WinUSB fails", {Fault::WinUsbFails}, -1, OpenError::WinUsbFailed, ERROR_GEN_FAILURE},
        {"its interface does not open",
         {Fault::CannotOpen},
         -1,
         OpenError::CannotOpen,
         ERROR_GEN_FAILURE},
        {"inactive", {Fault::Inactive}, -1, OpenError::NoSensor, 0},
        {"held, and another's WinUSB fails",
         {Fault::HeldByAnotherProgram, Fault::WinUsbFails},
         -1,
         OpenError::WinUsbFailed,
         ERROR_GEN_FAILURE},
        {"WinUSB fails, and another is held",
         {Fault::WinUsbFails, Fault::HeldByAnotherProgram},
         -1,
         OpenError::WinUsbFailed,
         ERROR_GEN_FAILURE},
    };
    const wchar_t* const revisions[] = {L"0900", L"0102", L"0305"};
    const wchar_t* const versions[] = {L"9.00", L"1.02", L"3.05"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UsbDevice> devices;
        for (size_t i = 0; i < c.devices.size(); ++i)
            devices.push_back(AttachWith(static_cast<int>(i), revisions[i], c.devices[i]));
        const size_t searches = tavik::sim::DeviceInfoSetsCreated();
        SensorReader reader;
        EXPECT_EQ(reader.Open(), c.opened >= 0 ? 1 : 0);
        EXPECT_EQ(reader.LastOpenError(), c.error);
        EXPECT_EQ(reader.LastOpenSystemError(), c.systemError);
        EXPECT_EQ(tavik::sim::DeviceInfoSetsCreated() - searches, c.opened >= 0 ? 1u : 9u);
        std::wstring version = L"none";
        EXPECT_EQ(reader.GetFirmwareVersion(&version), c.opened >= 0 ? 1 : 0);
        EXPECT_EQ(version, c.opened >= 0 ? versions[c.opened] : L"none");
        for (size_t i = 0; i < devices.size(); ++i)
            EXPECT_EQ(devices[i].OpenInterfaces(), static_cast<int>(i) == c.opened ? 1u : 0u)
                << "device " << i;
        // Nothing of a device passed over stays open: WinUSB would refuse it to the next attempt.
        EXPECT_EQ(OpenHandles("file"), c.opened >= 0 ? 1u : 0u);
        reader.Close();
        for (UsbDevice& device : devices)
            device.Unplug();
    }
}

// The version is the sensor's that is open, and follows a replug to another revision; Close
// keeps it.
TEST_F(Device, FirmwareVersionFollowsTheSensorOpened) {
    UsbDevice first = AttachUsbDevice(TouchSensorDescription(0, L"0102"));
    SensorReader reader;
    ASSERT_EQ(reader.Open(), 1);
    std::wstring version;
    EXPECT_EQ(reader.GetFirmwareVersion(&version), 1);
    EXPECT_EQ(version, L"1.02");
    reader.Close();
    EXPECT_EQ(reader.GetFirmwareVersion(&version), 1);
    EXPECT_EQ(version, L"1.02");
    first.Unplug();
    AttachUsbDevice(TouchSensorDescription(1, L"0305"));
    ASSERT_EQ(reader.Open(), 1);
    EXPECT_EQ(reader.GetFirmwareVersion(&version), 1);
    EXPECT_EQ(version, L"3.05");
    reader.Close();
    // A sensor whose identifier has no revision has no version, whatever came before.
    auto unversioned = TouchSensorDescription(2);
    unversioned.hardwareIds = {L"USB\\VID_FFFF&PID_000D"};
    tavik::sim::UsbDevices().back().Unplug();
    AttachUsbDevice(unversioned);
    ASSERT_EQ(reader.Open(), 1);
    version = L"kept";
    EXPECT_EQ(reader.GetFirmwareVersion(&version), 0);
    EXPECT_EQ(version, L"kept");
}

// WinUSB serves one client at a time: an interface kept open after its initialisation failed
// would turn the next attempt's open away.
TEST_F(Device, FailedWinUsbInitialisationClosesItsInterfaceAtOnce) {
    UsbDevice sensor = AttachUsbDevice(TouchSensorDescription());
    sensor.FailWinUsbInitialize(ERROR_GEN_FAILURE);
    SensorReader reader;
    EXPECT_EQ(reader.Open(), 0);
    EXPECT_EQ(sensor.WinUsbInitializeCalls(), 9u);
    EXPECT_EQ(reader.winUsbHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(reader.deviceHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenHandles("file"), 0u);
    EXPECT_EQ(reader.Close(), 1);
}

TEST_F(Device, WinUsbInitialisationThatRecoversOpensOnALaterAttempt) {
    UsbDevice sensor = AttachUsbDevice(TouchSensorDescription());
    sensor.FailWinUsbInitialize(ERROR_GEN_FAILURE);
    tavik::sim::ScheduleAt(start + 600.0, [sensor]() mutable { sensor.FailWinUsbInitialize(0); });
    SensorReader reader;
    EXPECT_EQ(reader.Open(), 1);
    EXPECT_EQ(sensor.WinUsbInitializeCalls(), 4u);
    EXPECT_EQ(OpenHandles("file"), 1u);
    EXPECT_EQ(sensor.OpenInterfaces(), 1u);
}

TEST_F(Device, FailedDiscoveryAfterAFailedInitialisationHoldsNothing) {
    UsbDevice sensor = AttachUsbDevice(TouchSensorDescription());
    sensor.FailWinUsbInitialize(ERROR_GEN_FAILURE);
    tavik::sim::ScheduleAt(start + 100.0,
                           [] { tavik::sim::FailSetupDiGetClassDevs(ERROR_NOT_ENOUGH_MEMORY); });
    SensorReader reader;
    EXPECT_EQ(reader.Open(), 0);
    EXPECT_EQ(reader.LastOpenError(), TavikDeviceReader::OpenError::SearchFailed);
    EXPECT_EQ(reader.LastOpenSystemError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(tavik::sim::DeviceInfoSetsCreated(), 1u);
    EXPECT_EQ(sensor.WinUsbInitializeCalls(), 1u);
    EXPECT_EQ(OpenHandles("file"), 0u);
    EXPECT_EQ(reader.deviceHandle, INVALID_HANDLE_VALUE);
}

TEST_F(Device, CloseReleasesOnceHoweverOftenItIsCalled) {
    {
        SensorReader never;
        EXPECT_EQ(never.Close(), 1);
        EXPECT_EQ(never.Close(), 1);
    }
    UsbDevice sensor = AttachUsbDevice(TouchSensorDescription());
    SensorReader reader;
    ASSERT_EQ(reader.Open(), 1);
    EXPECT_EQ(reader.Close(), 1);
    EXPECT_EQ(reader.Close(), 1);
    EXPECT_FALSE(reader.deviceOpen);
    EXPECT_EQ(sensor.OpenInterfaces(), 0u);
    EXPECT_EQ(OpenHandles("file"), 0u);
    // A closed reader opens again.
    EXPECT_EQ(reader.Open(), 1);
    EXPECT_EQ(sensor.OpenInterfaces(), 1u);
}

TEST_F(Device, DestroyedThroughItsInterfaceItClosesTheDevice) {
    UsbDevice sensor = AttachUsbDevice(TouchSensorDescription());
    std::unique_ptr<orvo::pc::tavik::ITouchDeviceReader> reader = std::make_unique<SensorReader>();
    ASSERT_EQ(reader->Open(), 1);
    reader.reset();
    EXPECT_EQ(sensor.OpenInterfaces(), 0u);
    EXPECT_EQ(OpenHandles("file"), 0u);
}

struct VersionCase {
    std::vector<std::wstring> hardwareIds;
    const wchar_t* version; // null: none is known
};

std::wstring Repeat(wchar_t unit, size_t count) {
    return std::wstring(count, unit);
}

TEST_F(Device, FirmwareVersionComesFromTheRevisionToken) {
    const std::wstring base = L"USB\\VID_FFFF&PID_000D";
    const std::wstring second = L"USB\\VID_FFFF&PID_000D";
    // The first string fills 258 of the 260 units; its two nulls the rest.
    const std::wstring filling = L"USB\\VID_FFFF&" + Repeat(L'X', 236) + L"&REV_0102";
    const VersionCase cases[] = {
        {{base + L"&REV_0102", second}, L"1.02"},
        {{base + L"&REV_0102&MI_00", second}, L"1.02"},
        {{base + L"&REV_1234", second}, L"12.34"},
        {{base + L"&REV_0010", second}, L"0.10"},
        {{base + L"&REV_0005", second}, L"0.05"},
        {{base + L"&REV_102", second}, L"1.02"},
        {{base + L"&REV_12345", second}, L"12.345"},
        {{base + L"&REV_0", second}, L".0"},
        {{base + L"&REV_", second}, L"."},
        {{base, second}, nullptr},
        // Separators in runs, and a token that holds REV without an underscore.
        {{L"USB\\VID_FFFF&&&PID_000D&&REV_0203", second}, L"2.03"},
        {{base + L"&REV0102", second}, nullptr},
        // Only the first string counts.
        {{base, base + L"&REV_0102"}, nullptr},
        {{}, nullptr},
        {{filling}, L"1.02"},
    };
    for (const VersionCase& c : cases) {
        const std::wstring first = c.hardwareIds.empty() ? L"(none)" : c.hardwareIds[0];
        SCOPED_TRACE(std::string(first.begin(), first.end()));
        auto description = TouchSensorDescription();
        description.hardwareIds = c.hardwareIds;
        UsbDevice sensor = AttachUsbDevice(description);
        SensorReader reader;
        ASSERT_EQ(reader.Open(), 1);
        std::wstring version = L"untouched";
        if (c.version == nullptr) {
            EXPECT_EQ(reader.GetFirmwareVersion(&version), 0);
            EXPECT_EQ(version, L"untouched");
        } else {
            EXPECT_EQ(reader.GetFirmwareVersion(&version), 1);
            EXPECT_EQ(version, c.version);
        }
        reader.Close();
        sensor.Unplug();
    }
}

TEST_F(Device, HardwareIdentifierThatFillsTheBufferUnterminatedIsCutAtItsEnd) {
    // 26 units of prefix and 234 digits: all 260 units, no null. One unit more does not fit, and
    // the property is then not read at all.
    const std::wstring prefix = L"USB\\VID_FFFF&PID_000D&REV_";
    const std::wstring digits = Repeat(L'7', 260 - prefix.size());
    const struct {
        std::wstring stored;
        std::wstring version;
    } cases[] = {
        {prefix + digits, Repeat(L'7', 117) + L"." + Repeat(L'7', 117)},
        // The read fails, and the part of the property that may be in the buffer gives nothing.
        {prefix + digits + L"7", L""},
        {L"USB\\VID_FFFF&PID_000D&REV_1023&" + Repeat(L'X', 240), L""},
    };
    for (const auto& c : cases) {
        auto description = TouchSensorDescription();
        description.hardwareIdData.assign(c.stored.begin(), c.stored.end());
        UsbDevice sensor = AttachUsbDevice(description);
        SensorReader reader;
        ASSERT_EQ(reader.Open(), 1);
        std::wstring version;
        EXPECT_EQ(reader.GetFirmwareVersion(&version), c.version.empty() ? 0 : 1);
        EXPECT_EQ(version, c.version);
        reader.Close();
        sensor.Unplug();
    }
}

TEST_F(Device, FirmwareVersionOfANewReaderIsUnknown) {
    SensorReader reader;
    std::wstring version = L"kept";
    EXPECT_EQ(reader.GetFirmwareVersion(&version), 0);
    EXPECT_EQ(version, L"kept");
    EXPECT_EQ(reader.GetFirmwareVersion(nullptr), 0);
    AttachUsbDevice(TouchSensorDescription());
    ASSERT_EQ(reader.Open(), 1);
    EXPECT_EQ(reader.GetFirmwareVersion(nullptr), 0);
}

TEST_F(Device, BypassModeSendsTheFeatureReport) {
    UsbDevice sensor = AttachUsbDevice(TouchSensorDescription());
    SensorReader reader;
    ASSERT_EQ(reader.Open(), 1);
    const struct {
        int bypass;
        uint8_t byte4;
    } cases[] = {{1, 0x0F}, {-7, 0x0F}, {0, 0x10}};
    for (const auto& c : cases)
        EXPECT_EQ(reader.SetBypassMode(c.bypass), 1) << c.bypass;
    const auto transfers = sensor.ControlTransfers();
    ASSERT_EQ(transfers.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].bypass);
        const WINUSB_SETUP_PACKET& setup = transfers[i].setup;
        EXPECT_EQ(setup.RequestType, 0x21);
        EXPECT_EQ(setup.Request, 0x09);
        EXPECT_EQ(setup.Value, 0x0303);
        EXPECT_EQ(setup.Index, 0x0000);
        EXPECT_EQ(setup.Length, 0x0008);
        EXPECT_EQ(transfers[i].data,
                  (std::vector<uint8_t>{0x03, 0x05, 0x00, 0x00, cases[i].byte4, 0x00, 0x00, 0x00}));
    }

    sensor.SetControlTransferResult(FALSE, ERROR_GEN_FAILURE);
    EXPECT_EQ(reader.SetBypassMode(1), 0);
    reader.Close();
    EXPECT_EQ(reader.SetBypassMode(1), 0);
    EXPECT_EQ(reader.SetBypassMode(0), 0);
    EXPECT_EQ(sensor.ControlTransfers().size(), 4u);
}

} // namespace
