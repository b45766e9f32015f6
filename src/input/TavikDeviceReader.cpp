// The sensor reader's device side: construction, discovery and opening, closing, the firmware
// version, bypass mode, the report observer and the counts. Nothing here logs: failures show
// only in results (and in LastOpenError).
//
// The handles are used outside readerLock by a pump run and by a bypass transfer; both register
// under the lock, and the handles are released only once neither uses them (WaitUntilUnused).
// Open lets go of the lock in the pauses between its attempts; a Close meanwhile ends the
// search before its next attempt, and an Open that comes during a Close waits for it, so that
// whatever the order of the calls the reader ends closed or fully open.
#include "tavik/TavikDeviceReader.h"

#include <cwchar>
#include <memory>
#include <new>

namespace orvo::pc::tavik {

namespace {

using OpenError = TavikDeviceReader::OpenError;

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

// How far a device of an attempt got before it failed: the furthest one explains the attempt.
int Reach(OpenError error) {
    switch (error) {
    case OpenError::CannotOpen:
        return 1;
    case OpenError::InUse:
        return 2;
    case OpenError::WinUsbFailed:
        return 3;
    default:
        return 0;
    }
}

// The version that the revision token of the device's hardware identifier gives (&REV_0102:
// 1.02), or false when the property cannot be read or its first identifier has no such token.
bool RevisionVersion(void* deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData, std::wstring& version) {
    // The property call may fill all 260 units without a terminating null; the unit after them
    // stays 0, so that the text always ends inside the array.
    WCHAR hardwareIds[hardwareIdUnits + 1] = {};
    // After a failed call the buffer's content is undefined (a property too long for it may
    // have been copied in part), so it gives no version.
    if (!SetupDiGetDeviceRegistryPropertyW(deviceInfoSet, deviceInfoData, SPDRP_HARDWAREID, nullptr,
                                           reinterpret_cast<PBYTE>(hardwareIds),
                                           static_cast<DWORD>(hardwareIdUnits * sizeof(WCHAR)),
                                           nullptr))
        return false;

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
        return false;
    const wchar_t* underscore = std::wcschr(revision, L'_');
    if (underscore == nullptr)
        return false;

    // REV_0102 reads 1.02: a point in the middle, one leading zero dropped.
    version.assign(underscore + 1);
    version.insert(version.size() / 2, 1, L'.');
    if (version[0] == L'0')
        version.erase(0, 1);
    return true;
}

} // namespace

TavikDeviceReader::TavikDeviceReader()
    : deviceHandle(INVALID_HANDLE_VALUE), winUsbHandle(INVALID_HANDLE_VALUE), readEvent(nullptr),
      pumpingStatus(0), deviceOpen(false), readerLock(), eventLock(), firmwareVersion(),
      receivedCount(0), pumpRunning(false), pumpThread(), transfersInFlight(0), opening(false),
      closes(0), closesWaiting(0), releaseAtRunEnd(false), attemptError(OpenError::None),
      attemptSystemError(ERROR_SUCCESS), closing(false), handlesIdle(), lastOpenError(0),
      reportObserver(nullptr), reportObserverContext(nullptr), frameIds{} {}

// A running pump is stopped and waited for before anything is released; a subclass that the
// pump calls into has closed already (see the header), so the pump finds only this class.
TavikDeviceReader::~TavikDeviceReader() {
    Close();
}

void TavikDeviceReader::WaitUntilUnused(std::unique_lock<std::mutex>& lock) {
    handlesIdle.wait(lock, [this] { return !pumpRunning && transfersInFlight == 0; });
}

void TavikDeviceReader::ReplaceEvent(HANDLE event) {
    HANDLE previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(eventLock);
        previous = readEvent;
        readEvent = event;
    }
    if (previous != nullptr)
        CloseHandle(previous);
}

void TavikDeviceReader::SetOpenError(OpenError error, DWORD systemError) {
    lastOpenError.store((static_cast<uint64_t>(error) << 32) | systemError,
                        std::memory_order_relaxed);
}

TavikDeviceReader::OpenError TavikDeviceReader::LastOpenError() const {
    return static_cast<OpenError>(lastOpenError.load(std::memory_order_relaxed) >> 32);
}

DWORD TavikDeviceReader::LastOpenSystemError() const {
    return static_cast<DWORD>(lastOpenError.load(std::memory_order_relaxed) & 0xFFFFFFFFU);
}

int TavikDeviceReader::Open() {
    if (deviceOpen.load()) {
        SetOpenError(OpenError::None, ERROR_SUCCESS);
        return 1;
    }
    std::unique_lock<std::mutex> lock(readerLock);
    // Called from the consumer of a run that Close is ending: that run still holds the handles,
    // and waiting for it here would wait for this very call.
    if (pumpRunning && pumpThread == std::this_thread::get_id()) {
        if (deviceOpen.load())
            return 1;
        SetOpenError(OpenError::Cancelled, ERROR_SUCCESS);
        return 0;
    }
    // Begun during a Close, or during another Open's search: that one goes first.
    handlesIdle.wait(lock, [this] { return closesWaiting == 0 && !releaseAtRunEnd && !opening; });
    if (deviceOpen.load()) {
        SetOpenError(OpenError::None, ERROR_SUCCESS);
        return 1;
    }
    opening = true;
    const uint64_t closesBefore = closes;
    // What a lost sensor's reader still holds goes first, so that a sensor plugged in again can
    // be opened (WinUSB serves one client at a time).
    WaitUntilUnused(lock);
    CloseDevice();
    bool opened = false;
    for (int attempt = 0;; ++attempt) {
        if (closes != closesBefore) {
            attemptError = OpenError::Cancelled;
            attemptSystemError = ERROR_SUCCESS;
            break;
        }
        opened = OpenDevice(sensorVendorId, sensorProductId, sensorInterfaceNumber) == 1;
        if (opened || attempt == openRetries)
            break;
        // A sensor that is being plugged in is given two seconds. The lock is let go meanwhile,
        // so that nothing waits out the search; a Close meanwhile ends it after the pause.
        lock.unlock();
        Sleep(openRetryPauseMs);
        lock.lock();
    }
    deviceOpen.store(opened);
    opening = false;
    SetOpenError(opened ? OpenError::None : attemptError,
                 opened ? ERROR_SUCCESS : attemptSystemError);
    handlesIdle.notify_all();
    return opened ? 1 : 0;
}

int TavikDeviceReader::OpenDevice(uint16_t, uint16_t, uint16_t) {
    attemptError = OpenError::NoSensor;
    attemptSystemError = ERROR_SUCCESS;
    // The device that got furthest explains why the attempt failed.
    const auto failed = [this](OpenError error, DWORD systemError) {
        if (Reach(error) >= Reach(attemptError)) {
            attemptError = error;
            attemptSystemError = systemError;
        }
    };
    HDEVINFO deviceInfoSet = SetupDiGetClassDevsW(&sensorInterfaceClass, nullptr, nullptr,
                                                  DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (deviceInfoSet == INVALID_HANDLE_VALUE) {
        attemptError = OpenError::SearchFailed;
        attemptSystemError = GetLastError();
        return 0;
    }

    int opened = 0;
    SP_DEVINFO_DATA deviceInfo{};
    deviceInfo.cbSize = sizeof deviceInfo;
    // Every present device of the class in turn, until one opens and WinUSB initialises on it:
    // a sensor held by another program, one whose interface is not enabled and one whose WinUSB
    // fails do not hide the next one.
    for (DWORD index = 0; opened == 0 && SetupDiEnumDeviceInfo(deviceInfoSet, index, &deviceInfo);
         ++index) {
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof interfaceData;
        if (!SetupDiEnumDeviceInterfaces(deviceInfoSet, &deviceInfo, &sensorInterfaceClass, 0,
                                         &interfaceData))
            continue;
        // Read before the open, from the device's own identifier: it becomes the version only
        // if this device is the one opened.
        std::wstring version;
        const bool versioned = RevisionVersion(deviceInfoSet, &deviceInfo, version);

        DWORD detailSize = 0;
        if (!SetupDiGetDeviceInterfaceDetailW(deviceInfoSet, &interfaceData, nullptr, 0,
                                              &detailSize, nullptr) &&
            GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            failed(OpenError::CannotOpen, GetLastError());
            break;
        }
        // A size that cannot even hold the record's fixed part would be written past.
        if (detailSize < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
            failed(OpenError::CannotOpen, ERROR_INVALID_USER_BUFFER);
            break;
        }
        std::unique_ptr<unsigned char[]> record(new (std::nothrow) unsigned char[detailSize]);
        if (!record) {
            failed(OpenError::CannotOpen, ERROR_NOT_ENOUGH_MEMORY);
            break;
        }
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(record.get());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(deviceInfoSet, &interfaceData, detail, detailSize,
                                              nullptr, nullptr)) {
            failed(OpenError::CannotOpen, GetLastError());
            break;
        }
        const HANDLE file = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OVERLAPPED, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            // WinUSB serves one program at a time: another one has the sensor.
            failed(error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION
                       ? OpenError::InUse
                       : OpenError::CannotOpen,
                   error);
            continue;
        }
        WINUSB_INTERFACE_HANDLE usb = INVALID_HANDLE_VALUE;
        if (!WinUsb_Initialize(file, &usb)) {
            failed(OpenError::WinUsbFailed, GetLastError());
            // Closed at once: while its file is open, WinUSB refuses the device to every other
            // open, the next attempt's included.
            CloseHandle(file);
            continue;
        }
        // A transfer that hangs is cancelled by this time-out rather than WinUSB's default of
        // five seconds. Should the policy be refused, that default still bounds it.
        ULONG transferTimeoutMs = BypassTransferTimeoutMs;
        WinUsb_SetPipePolicy(usb, controlPipe, PIPE_TRANSFER_TIMEOUT, sizeof transferTimeoutMs,
                             &transferTimeoutMs);
        // No selective suspend: WinUSB takes a device whose only pending transfers are
        // interrupt IN reads for idle, so where the INF allows it the sensor would be suspended
        // while the pump waits, and a sensor without remote wake-up would then never send the
        // next touch. Should the policy be refused, the INF's setting stands.
        UCHAR autoSuspend = FALSE;
        WinUsb_SetPowerPolicy(usb, AUTO_SUSPEND, sizeof autoSuspend, &autoSuspend);
        deviceHandle = file;
        winUsbHandle = usb;
        // The version of the device opened, whichever it is; none if its identifier has none.
        if (versioned)
            firmwareVersion = version;
        else
            firmwareVersion.clear();
        opened = 1;
    }
    SetupDiDestroyDeviceInfoList(deviceInfoSet);
    if (opened == 1) {
        attemptError = OpenError::None;
        attemptSystemError = ERROR_SUCCESS;
    }
    return opened;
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
    // A search in progress makes no further attempt.
    ++closes;
    // A running pump is stopped first, by a flag that no status stored meanwhile can undo: it
    // aborts its read and returns before anything it uses is released.
    closing.store(true);
    if (pumpRunning) {
        {
            std::lock_guard<std::mutex> guard(eventLock);
            if (readEvent != nullptr)
                SetEvent(readEvent);
        }
        // Called from its own consumer, the run cannot be waited for here; it releases the
        // device as it ends.
        if (pumpThread == std::this_thread::get_id()) {
            releaseAtRunEnd = true;
            return 1;
        }
    }
    ++closesWaiting;
    WaitUntilUnused(lock);
    CloseDevice();
    ReplaceEvent(nullptr);
    --closesWaiting;
    closing.store(closesWaiting > 0 || releaseAtRunEnd);
    handlesIdle.notify_all();
    return 1;
}

void TavikDeviceReader::CacheFirmwareVersion(void* deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData) {
    std::wstring version;
    if (RevisionVersion(deviceInfoSet, deviceInfoData, version))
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

bool TavikDeviceReader::SetReportObserver(ReportObserver observer, void* context) {
    std::lock_guard<std::mutex> guard(readerLock);
    if (pumpRunning)
        return false;
    reportObserver = observer;
    reportObserverContext = context;
    return true;
}

uint64_t TavikDeviceReader::ReportsRead() const {
    return reportsRead.Get();
}
uint64_t TavikDeviceReader::FramesDelivered() const {
    return framesDelivered.Get();
}
uint64_t TavikDeviceReader::FramesDroppedUnfinished() const {
    return framesDroppedUnfinished.Get();
}
uint64_t TavikDeviceReader::ReportsWithoutFrame() const {
    return reportsWithoutFrame.Get();
}
uint64_t TavikDeviceReader::RecordsCutShort() const {
    return recordsCutShort.Get();
}
uint64_t TavikDeviceReader::RecordsWithRepeatedId() const {
    return recordsWithRepeatedId.Get();
}
uint64_t TavikDeviceReader::FailedReads() const {
    return failedReads.Get();
}
uint64_t TavikDeviceReader::PipeResets() const {
    return pipeResets.Get();
}

} // namespace orvo::pc::tavik
