// The sensor reader's device side: construction, discovery and opening, closing, the firmware
// version and bypass mode. Nothing here logs: failures show only in results.
//
// The handles are used outside readerLock by a pump run and by a bypass transfer; both register
// under the lock, and the handles are released only once neither uses them (WaitUntilUnused).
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

// The default control pipe, which carries the bypass-mode request.
constexpr UCHAR controlPipe = 0x00;

} // namespace

TavikDeviceReader::TavikDeviceReader()
    : deviceHandle(INVALID_HANDLE_VALUE), winUsbHandle(INVALID_HANDLE_VALUE), readEvent(nullptr),
      pumpingStatus(0), deviceOpen(false), readerLock(), firmwareVersion(), receivedCount(0),
      pumpRunning(false), pumpThread(), transfersInFlight(0), handlesIdle() {}

TavikDeviceReader::~TavikDeviceReader() {
    Close();
}

void TavikDeviceReader::WaitUntilUnused(std::unique_lock<std::mutex>& lock) {
    handlesIdle.wait(lock, [this] { return !pumpRunning && transfersInFlight == 0; });
}

int TavikDeviceReader::Open() {
    if (deviceOpen.load())
        return 1;
    std::unique_lock<std::mutex> lock(readerLock);
    if (!deviceOpen.load()) {
        // Called from the consumer of a run that Close is ending: that run still holds the
        // handles, and waiting for it here would wait for this very call.
        if (pumpRunning && pumpThread == std::this_thread::get_id())
            return 0;
        // What a lost sensor's reader still holds goes first, so that a sensor plugged in again
        // can be opened (WinUSB serves one client at a time).
        WaitUntilUnused(lock);
        CloseDevice();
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
    // process, or one whose interface is not enabled, does not hide the next one.
    for (DWORD index = 0;
         opened == INVALID_HANDLE_VALUE && SetupDiEnumDeviceInfo(deviceInfoSet, index, &deviceInfo);
         ++index) {
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof interfaceData;
        if (!SetupDiEnumDeviceInterfaces(deviceInfoSet, &deviceInfo, &sensorInterfaceClass, 0,
                                         &interfaceData))
            continue;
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

    // Without an interface the initialisation can only fail, and not every platform fails it
    // gracefully.
    if (opened == INVALID_HANDLE_VALUE)
        return 0;
    WINUSB_INTERFACE_HANDLE initialized = INVALID_HANDLE_VALUE;
    if (!WinUsb_Initialize(opened, &initialized)) {
        // Closed at once: while its file is open, WinUSB refuses the device to every other open,
        // the next attempt's included.
        CloseHandle(opened);
        return 0;
    }
    // A transfer that hangs is cancelled by this time-out rather than WinUSB's default of five
    // seconds. Should the policy be refused, that default still bounds it.
    ULONG transferTimeoutMs = BypassTransferTimeoutMs;
    WinUsb_SetPipePolicy(initialized, controlPipe, PIPE_TRANSFER_TIMEOUT, sizeof transferTimeoutMs,
                         &transferTimeoutMs);
    deviceHandle = opened;
    winUsbHandle = initialized;
    return 1;
}

int TavikDeviceReader::CloseDevice() {
    // WinUSB releases its interface through the file, so the file goes last.
    if (winUsbHandle != INVALID_HANDLE_VALUE) {
        WinUsb_Free(winUsbHandle);
        winUsbHandle = INVALID_HANDLE_VALUE;
    }
    if (deviceHandle != INVALID_HANDLE_VALUE) {
        CloseHandle(deviceHandle);
        deviceHandle = INVALID_HANDLE_VALUE;
    }
    return 1;
}

int TavikDeviceReader::Close() {
    std::unique_lock<std::mutex> lock(readerLock);
    deviceOpen.store(false);
    if (pumpRunning) {
        // A running pump is stopped first: it aborts its read and returns before anything it
        // uses is released. Called from its own consumer, it cannot be waited for here; the
        // run releases the device as it ends.
        pumpingStatus.store(0);
        if (readEvent != nullptr)
            SetEvent(readEvent);
        if (pumpThread == std::this_thread::get_id())
            return 1;
    }
    WaitUntilUnused(lock);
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
    // After a failed call the buffer's content is undefined (a property too long for it may
    // have been copied in part), so it gives no version.
    if (!SetupDiGetDeviceRegistryPropertyW(deviceInfoSet, deviceInfoData, SPDRP_HARDWAREID, nullptr,
                                           reinterpret_cast<PBYTE>(hardwareIds),
                                           static_cast<DWORD>(hardwareIdUnits * sizeof(WCHAR)),
                                           nullptr))
        return;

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
    if (version == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(readerLock);
    if (firmwareVersion.empty())
        return 0;
    *version = firmwareVersion;
    return 1;
}

int TavikDeviceReader::SetBypassMode(int bypass) {
    if (!deviceOpen.load())
        return 0;
    WINUSB_INTERFACE_HANDLE usb = INVALID_HANDLE_VALUE;
    {
        std::lock_guard<std::mutex> guard(readerLock);
        if (!deviceOpen.load())
            return 0;
        usb = winUsbHandle;
        ++transfersInFlight;
    }
    WINUSB_SETUP_PACKET setup{};
    setup.RequestType = bypassRequestType;
    setup.Request = bypassRequest;
    setup.Value = bypassValue;
    setup.Index = 0;
    UCHAR data[8] = {0x03, 0x05, 0x00, 0x00, bypass != 0 ? bypassOn : bypassOff, 0x00, 0x00, 0x00};
    setup.Length = sizeof data;
    ULONG transferred = 0;
    // No overlapped record: the call returns when the transfer is done or timed out. The
    // interface stays valid meanwhile: Close waits for this transfer before it releases it.
    const BOOL sent = WinUsb_ControlTransfer(usb, setup, data, sizeof data, &transferred, nullptr);
    const DWORD error = GetLastError();
    {
        std::lock_guard<std::mutex> guard(readerLock);
        --transfersInFlight;
        handlesIdle.notify_all();
    }
    SetLastError(error);
    return sent;
}

} // namespace orvo::pc::tavik
