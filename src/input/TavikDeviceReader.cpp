// The sensor reader's device side: construction, discovery and opening, closing, the firmware
// version and bypass mode. Nothing here logs: failures show only in results.
#include "tavik/TavikDeviceReader.h"

#include <cwchar>
#include <memory>
#include <new>

namespace orvo::pc::tavik {

namespace {

// The sensor's WinUSB device interface; devices are told apart by nothing else.
const GUID sensorInterfaceClass = {
    0xCDCFA3E2, 0x0E68, 0x494C, {0xA1, 0x11, 0xC4, 0x20, 0x88, 0xEA, 0xDA, 0x39}};

// Passed to every attempt, which does not use them.
constexpr uint16_t sensorVendorId = 0xFFFF;
constexpr uint16_t sensorProductId = 0x000D;
constexpr uint16_t sensorInterfaceNumber = 0x0004;

constexpr int openRetries = 8;
constexpr DWORD openRetryPauseMs = 250;

// The hardware identifier is read into 520 bytes of UTF-16.
constexpr size_t hardwareIdUnits = 260;

// The bypass-mode request: HID class SET_REPORT of feature report 3 on interface 0.
constexpr UCHAR bypassRequestType = 0x21;
constexpr UCHAR bypassRequest = 0x09;
constexpr USHORT bypassValue = 0x0303;
constexpr UCHAR bypassOn = 0x0F;
constexpr UCHAR bypassOff = 0x10;

} // namespace

TavikDeviceReader::TavikDeviceReader()
    : deviceHandle(INVALID_HANDLE_VALUE), winUsbHandle(INVALID_HANDLE_VALUE), readEvent(nullptr),
      pumpingStatus(0), deviceOpen(false), readerLock(), firmwareVersion() {}

TavikDeviceReader::~TavikDeviceReader() {
    Close();
}

int TavikDeviceReader::Open() {
    if (deviceOpen.load())
        return 1;
    std::lock_guard<std::mutex> guard(readerLock);
    if (!deviceOpen.load()) {
        deviceOpen.store(OpenDevice(sensorVendorId, sensorProductId, sensorInterfaceNumber) == 1);
        // The lock stays held through the pauses: a sensor that is being plugged in is given two
        // seconds, and nothing else may use the reader meanwhile.
        for (int retry = 0; !deviceOpen.load() && retry < openRetries; ++retry) {
            Sleep(openRetryPauseMs);
            deviceOpen.store(OpenDevice(sensorVendorId, sensorProductId, sensorInterfaceNumber) ==
                             1);
        }
    }
    return deviceOpen.load() ? 1 : 0;
}

int TavikDeviceReader::OpenDevice(uint16_t, uint16_t, uint16_t) {
    HDEVINFO deviceInfoSet = SetupDiGetClassDevsW(&sensorInterfaceClass, nullptr, nullptr,
                                                  DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (deviceInfoSet == INVALID_HANDLE_VALUE)
        return 0;

    HANDLE opened = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA deviceInfo{};
    deviceInfo.cbSize = sizeof deviceInfo;
    // Every present device of the class in turn, until one opens: a sensor held by another
    // process does not hide the next one.
    for (DWORD index = 0;
         opened == INVALID_HANDLE_VALUE && SetupDiEnumDeviceInfo(deviceInfoSet, index, &deviceInfo);
         ++index) {
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof interfaceData;
        if (!SetupDiEnumDeviceInterfaces(deviceInfoSet, &deviceInfo, &sensorInterfaceClass, 0,
                                         &interfaceData))
            break;
        // Read before the open, whether or not it succeeds: the first identifiable device gives
        // the version for the reader's whole life.
        if (firmwareVersion.empty())
            CacheFirmwareVersion(deviceInfoSet, &deviceInfo);

        DWORD detailSize = 0;
        if (!SetupDiGetDeviceInterfaceDetailW(deviceInfoSet, &interfaceData, nullptr, 0,
                                              &detailSize, nullptr) &&
            GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            break;
        // A size that cannot even hold the record's fixed part would be written past.
        if (detailSize < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            break;
        std::unique_ptr<unsigned char[]> record(new (std::nothrow) unsigned char[detailSize]);
        if (!record)
            break;
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(record.get());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(deviceInfoSet, &interfaceData, detail, detailSize,
                                              nullptr, nullptr))
            break;
        opened = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    }
    SetupDiDestroyDeviceInfoList(deviceInfoSet);

    // An interface left by an earlier attempt whose WinUSB initialisation failed: the reader
    // keeps one device handle at a time.
    if (deviceHandle != INVALID_HANDLE_VALUE && deviceHandle != opened)
        CloseHandle(deviceHandle);
    deviceHandle = opened;
    // Without an interface the initialisation can only fail, and not every platform fails it
    // gracefully.
    if (deviceHandle == INVALID_HANDLE_VALUE)
        return 0;
    // A failed initialisation must not leave anything but "none" in winUsbHandle.
    WINUSB_INTERFACE_HANDLE initialized = INVALID_HANDLE_VALUE;
    if (!WinUsb_Initialize(deviceHandle, &initialized))
        return 0;
    winUsbHandle = initialized;
    return 1;
}

int TavikDeviceReader::CloseDevice() {
    if (deviceHandle != INVALID_HANDLE_VALUE) {
        CloseHandle(deviceHandle);
        deviceHandle = INVALID_HANDLE_VALUE;
    }
    if (winUsbHandle != INVALID_HANDLE_VALUE) {
        WinUsb_Free(winUsbHandle);
        winUsbHandle = INVALID_HANDLE_VALUE;
    }
    return 1;
}

int TavikDeviceReader::Close() {
    std::lock_guard<std::mutex> guard(readerLock);
    deviceOpen.store(false);
    CloseDevice();
    // No pump runs now, and SetPumpingDataStatus signals only under the lock held here.
    if (readEvent != nullptr) {
        CloseHandle(readEvent);
        readEvent = nullptr;
    }
    return 1;
}

void TavikDeviceReader::CacheFirmwareVersion(void* deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData) {
    // The property call may fill all 260 units without a terminating null; the unit after them
    // stays 0, so that the text always ends inside the array.
    WCHAR hardwareIds[hardwareIdUnits + 1] = {};
    // A failed call leaves the buffer zero, and nothing is found below.
    SetupDiGetDeviceRegistryPropertyW(deviceInfoSet, deviceInfoData, SPDRP_HARDWAREID, nullptr,
                                      reinterpret_cast<PBYTE>(hardwareIds),
                                      static_cast<DWORD>(hardwareIdUnits * sizeof(WCHAR)), nullptr);

    // Only the first string of the list counts: tokenising stops at its null.
    wchar_t* context = nullptr;
    const wchar_t* revision = nullptr;
    for (wchar_t* token = wcstok_s(hardwareIds, L"&", &context); token != nullptr;
         token = wcstok_s(nullptr, L"&", &context)) {
        if (wcsstr(token, L"REV") != nullptr) {
            revision = token;
            break;
        }
    }
    if (revision == nullptr)
        return;
    const wchar_t* underscore = std::wcschr(revision, L'_');
    if (underscore == nullptr)
        return;

    // REV_0102 reads 1.02: a point in the middle, one leading zero dropped.
    std::wstring version(underscore + 1);
    version.insert(version.size() / 2, 1, L'.');
    if (version[0] == L'0')
        version.erase(0, 1);
    firmwareVersion = version;
}

int TavikDeviceReader::GetFirmwareVersion(std::wstring* version) {
    if (version == nullptr || firmwareVersion.empty())
        return 0;
    *version = firmwareVersion;
    return 1;
}

int TavikDeviceReader::SetBypassMode(int bypass) {
    if (!deviceOpen.load())
        return 0;
    std::lock_guard<std::mutex> guard(readerLock);
    if (!deviceOpen.load())
        return 0;
    WINUSB_SETUP_PACKET setup{};
    setup.RequestType = bypassRequestType;
    setup.Request = bypassRequest;
    setup.Value = bypassValue;
    setup.Index = 0;
    UCHAR data[8] = {0x03, 0x05, 0x00, 0x00, bypass != 0 ? bypassOn : bypassOff, 0x00, 0x00, 0x00};
    setup.Length = sizeof data;
    ULONG transferred = 0;
    // No overlapped record: the call returns when the transfer is done, under the lock.
    return WinUsb_ControlTransfer(winUsbHandle, setup, data, sizeof data, &transferred, nullptr);
}

} // namespace orvo::pc::tavik
