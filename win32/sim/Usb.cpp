// The simulated machine's USB devices: device files, WinUSB interfaces, overlapped reads and
// control transfers.
#include <algorithm>
#include <chrono>
#include <cwctype>
#include <deque>
#include <map>
#include <thread>

#include <tavik_win32/sim/Usb.h>

#include "MachineState.h"
#include "UsbState.h"

namespace tavik::sim {

using namespace detail;

namespace {

struct FileObject : Object {
    FileObject(std::shared_ptr<UsbDeviceState> d, DWORD f)
        : Object(ObjectKind::File), device(std::move(d)), flags(f) {}
    std::shared_ptr<UsbDeviceState> device;
    DWORD flags;
};

struct WinUsbObject : Object {
    WinUsbObject(std::shared_ptr<UsbDeviceState> d, std::weak_ptr<Object> f)
        : Object(ObjectKind::WinUsbInterface), device(std::move(d)), file(std::move(f)) {}
    std::shared_ptr<UsbDeviceState> device;
    // The file the interface was initialised on; expired once it is closed.
    std::weak_ptr<Object> file;
    // PIPE_TRANSFER_TIMEOUT of the control pipe, in milliseconds; 0 for none.
    ULONG controlTimeoutMs = defaultControlTimeoutMs;

    // WinUSB documents a default time-out of 5 seconds for control transfers.
    static constexpr ULONG defaultControlTimeoutMs = 5000;
};

constexpr UCHAR controlPipe = 0x00;

struct UsbArea : Area {
    std::vector<std::shared_ptr<UsbDeviceState>> devices;
    DWORD lastInstance = 0;
    size_t initializeCalls = 0;

    void Reset() override {
        Guard guard(Mutex());
        devices.clear();
        lastInstance = 0;
        initializeCalls = 0;
    }

    void ReportLeaks(std::vector<std::string>& leaks) override {
        Guard guard(Mutex());
        for (const auto& device : devices)
            for (const PendingRead& read : device->pending) {
                char text[160];
                std::snprintf(text, sizeof text, "read on pipe 0x%02x of %ls still pending",
                              read.pipeId, device->description.devicePath.c_str());
                leaks.push_back(text);
            }
    }
};

// Registered with the machine when the library loads, before any call can hold its lock; never
// destroyed, so that it outlives every static object that still calls in at exit.
UsbArea& usbArea = *new UsbArea();

UsbArea& Usb() {
    return usbArea;
}

bool SamePath(const std::wstring& a, const wchar_t* b) {
    size_t i = 0;
    for (; i < a.size(); ++i) {
        if (b[i] == L'\0' ||
            std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    }
    return b[i] == L'\0';
}

std::shared_ptr<WinUsbObject> InterfaceOf(WINUSB_INTERFACE_HANDLE handle, const char* api) {
    // winusb.dll takes the handle for its own record and documents only NULL as refused:
    // INVALID_HANDLE_VALUE, the reader's "none", would be followed into nothing.
    if (handle == INVALID_HANDLE_VALUE) {
        ViolationLocked(std::string(api) +
                        " was given INVALID_HANDLE_VALUE, which is no interface");
        SetLastErrorCode(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto object = FindObject(handle, ObjectKind::WinUsbInterface, api);
    if (!object)
        return nullptr;
    return std::static_pointer_cast<WinUsbObject>(object);
}

// The device behind an interface that can still reach it.
std::shared_ptr<UsbDeviceState> DeviceOf(WINUSB_INTERFACE_HANDLE handle, const char* api) {
    auto usb = InterfaceOf(handle, api);
    if (!usb)
        return nullptr;
    // WinUSB talks to the device through the file the interface was initialised on: once that
    // is closed, the interface has no way to it.
    if (usb->file.expired()) {
        SetLastErrorCode(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return usb->device;
}

bool Stalled(const UsbDeviceState& device, UCHAR pipeId) {
    auto stall = device.stalls.find(pipeId);
    return stall != device.stalls.end() && stall->second.stalled;
}

// What a halted endpoint answers to every read: the host controller sees a STALL handshake.
const ReadCompletion stallCompletion{{}, ERROR_GEN_FAILURE};

void Complete(UsbDeviceState& device, std::deque<PendingRead>::iterator read,
              const ReadCompletion& completion) {
    const ULONG copied =
        completion.error != ERROR_SUCCESS
            ? 0
            : static_cast<ULONG>(std::min<size_t>(completion.report.size(), read->length));
    std::copy_n(completion.report.begin(), copied, read->buffer);
    read->overlapped->InternalHigh = copied;
    read->overlapped->Internal = completion.error;
    const HANDLE event = read->overlapped->hEvent;
    const UCHAR pipeId = read->pipeId;
    device.pending.erase(read);
    if (device.readObserver)
        device.readObserver(ReadStep::Completed, pipeId);
    WakeWaitersLocked(); // for a waiting WinUsb_GetOverlappedResult
    if (event != nullptr)
        SignalEventLocked(event, "read completion");
}

// Pairs pending reads of a pipe with its queued completions, oldest first. A stalled pipe
// delivers nothing: its reports wait for the stall to clear.
void Match(UsbDeviceState& device, UCHAR pipeId) {
    auto& queue = device.completions[pipeId];
    while (!queue.empty() && !Stalled(device, pipeId)) {
        auto read = std::find_if(device.pending.begin(), device.pending.end(),
                                 [&](const PendingRead& r) { return r.pipeId == pipeId; });
        if (read == device.pending.end())
            return;
        ReadCompletion completion = std::move(queue.front());
        queue.pop_front();
        Complete(device, read, completion);
    }
}

bool InFlight(const OVERLAPPED* overlapped) {
    for (const auto& device : Usb().devices)
        for (const PendingRead& read : device->pending)
            if (read.overlapped == overlapped)
                return true;
    return false;
}

void AbortReads(UsbDeviceState& device, WINUSB_INTERFACE_HANDLE handle, int pipeId) {
    for (auto read = device.pending.begin(); read != device.pending.end();) {
        if (read->interfaceHandle == handle && (pipeId < 0 || read->pipeId == pipeId)) {
            Complete(device, read, ReadCompletion{{}, ERROR_OPERATION_ABORTED});
            read = device.pending.begin();
        } else {
            ++read;
        }
    }
}

} // namespace

namespace detail {

// Windows: closing the last handle of a file cancels the I/O still pending on it; a device has
// one client at a time, so every pending read of the device is that file's.
void FileClosingLocked(const std::shared_ptr<Object>& object) {
    const FileObject& file = static_cast<const FileObject&>(*object);
    UsbDeviceState& device = *file.device;
    while (!device.pending.empty())
        Complete(device, device.pending.begin(), ReadCompletion{{}, ERROR_OPERATION_ABORTED});
}

} // namespace detail

UsbDevice::UsbDevice(std::shared_ptr<UsbDeviceState> s) : state(std::move(s)) {}

void UsbDevice::QueueReport(uint8_t pipeId, const std::vector<uint8_t>& report) {
    Guard guard(Mutex());
    state->completions[pipeId].push_back(ReadCompletion{report, ERROR_SUCCESS});
    Match(*state, pipeId);
}

void UsbDevice::QueueReadFailure(uint8_t pipeId, DWORD error) {
    Guard guard(Mutex());
    state->completions[pipeId].push_back(ReadCompletion{{}, error});
    Match(*state, pipeId);
}

size_t UsbDevice::PendingReads() const {
    Guard guard(Mutex());
    return state->pending.size();
}

size_t UsbDevice::ReadsPosted() const {
    Guard guard(Mutex());
    return state->readsPosted;
}

std::vector<uint8_t> UsbDevice::ReadPipesPosted() const {
    Guard guard(Mutex());
    return state->readPipes;
}

void UsbDevice::WaitForPendingReads(size_t count) const {
    Guard guard(Mutex());
    Signalled().wait(guard, [&] { return state->pending.size() >= count; });
}

void UsbDevice::SetReadObserver(std::function<void(ReadStep, uint8_t)> observer) {
    Guard guard(Mutex());
    state->readObserver = std::move(observer);
}

void UsbDevice::CompleteReadsAtOnce(bool atOnce) {
    Guard guard(Mutex());
    state->completeAtOnce = atOnce;
}

void UsbDevice::StallPipe(uint8_t pipeId, bool clearedByReset) {
    Guard guard(Mutex());
    state->stalls[pipeId] = PipeStall{true, clearedByReset};
    for (auto read = state->pending.begin(); read != state->pending.end();) {
        if (read->pipeId == pipeId) {
            Complete(*state, read, stallCompletion);
            read = state->pending.begin();
        } else {
            ++read;
        }
    }
}

size_t UsbDevice::PipeResets() const {
    Guard guard(Mutex());
    return state->pipeResets;
}

void UsbDevice::Unplug(RemovalErrors errors) {
    Guard guard(Mutex());
    state->present = false;
    state->removedError = errors.laterCalls;
    state->completions.clear();
    while (!state->pending.empty())
        Complete(*state, state->pending.begin(), ReadCompletion{{}, errors.pendingRead});
}

void UsbDevice::Unplug(DWORD readError) {
    Unplug(RemovalErrors{readError, ERROR_DEVICE_NOT_CONNECTED});
}

void UsbDevice::UnplugAt(double atMs, RemovalErrors errors) {
    std::shared_ptr<UsbDeviceState> device = state;
    ScheduleAt(atMs, [device, errors] { UsbDevice(device).Unplug(errors); });
}

void UsbDevice::UnplugAt(double atMs, DWORD readError) {
    UnplugAt(atMs, RemovalErrors{readError, ERROR_DEVICE_NOT_CONNECTED});
}

bool UsbDevice::Present() const {
    Guard guard(Mutex());
    return state->present;
}

std::vector<ControlTransferRecord> UsbDevice::ControlTransfers() const {
    Guard guard(Mutex());
    return state->controlTransfers;
}

void UsbDevice::SetControlTransferResult(BOOL result, DWORD error) {
    Guard guard(Mutex());
    state->controlResult = result;
    state->controlError = error;
}

void UsbDevice::SetControlTransferDuration(double ms) {
    Guard guard(Mutex());
    state->controlTransferMs = ms;
}

void UsbDevice::FailCreateFile(DWORD error) {
    Guard guard(Mutex());
    state->createFileError = error;
}

void UsbDevice::FailWinUsbInitialize(DWORD error) {
    Guard guard(Mutex());
    state->initializeError = error;
}

size_t UsbDevice::WinUsbInitializeCalls() const {
    Guard guard(Mutex());
    return state->initializeCalls;
}

size_t UsbDevice::OpenInterfaces() const {
    Guard guard(Mutex());
    return state->openInterfaces;
}

// Goes through the public calls, without the machine's lock, so that the machine judges them as
// it judges the library's.
BOOL UsbDevice::OpenWinUsb(HANDLE* file, WINUSB_INTERFACE_HANDLE* usb) const {
    *file = CreateFileW(Description().devicePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
    if (*file == INVALID_HANDLE_VALUE)
        return FALSE;
    return WinUsb_Initialize(*file, usb);
}

const UsbDeviceDescription& UsbDevice::Description() const {
    return state->description;
}

UsbDevice AttachUsbDevice(const UsbDeviceDescription& description) {
    auto state = std::make_shared<UsbDeviceState>();
    state->description = description;
    if (state->description.interfaceDescriptor.bNumEndpoints == 0)
        state->description.interfaceDescriptor.bNumEndpoints =
            static_cast<UCHAR>(state->description.pipes.size());
    Guard guard(Mutex());
    state->instance = ++Usb().lastInstance;
    Usb().devices.push_back(state);
    return UsbDevice(state);
}

void AttachUsbDeviceAt(double atMs, const UsbDeviceDescription& description) {
    ScheduleAt(atMs, [description] { AttachUsbDevice(description); });
}

size_t WinUsbInitializeCalls() {
    Guard guard(Mutex());
    return Usb().initializeCalls;
}

std::vector<UsbDevice> UsbDevices() {
    Guard guard(Mutex());
    std::vector<UsbDevice> devices;
    for (const auto& state : Usb().devices)
        devices.emplace_back(state);
    return devices;
}

GUID TouchSensorInterfaceClass() {
    return GUID{0xCDCFA3E2, 0x0E68, 0x494C, {0xA1, 0x11, 0xC4, 0x20, 0x88, 0xEA, 0xDA, 0x39}};
}

UsbDeviceDescription TouchSensorDescription(int index, const std::wstring& revision) {
    UsbDeviceDescription description;
    description.interfaceClass = TouchSensorInterfaceClass();
    description.devicePath = L"\\\\?\\usb#vid_ffff&pid_000d#sensor" + std::to_wstring(index) +
                             L"#{cdcfa3e2-0e68-494c-a111-c42088eada39}";
    description.hardwareIds = {L"USB\\VID_FFFF&PID_000D&REV_" + revision,
                               L"USB\\VID_FFFF&PID_000D"};
    description.interfaceDescriptor.bLength = 9;
    description.interfaceDescriptor.bDescriptorType = 4;
    description.interfaceDescriptor.bInterfaceClass = 0xFF;
    description.pipes = {WINUSB_PIPE_INFORMATION{UsbdPipeTypeInterrupt, 0x81, 64, 1}};
    return description;
}

namespace detail {

std::vector<std::shared_ptr<UsbDeviceState>> AttachedDevices() {
    return Usb().devices;
}

} // namespace detail

} // namespace tavik::sim

using namespace tavik::sim;
using namespace tavik::sim::detail;

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    Guard guard(Mutex());
    if (lpFileName == nullptr) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    for (const auto& device : Usb().devices) {
        if (!device->present || !SamePath(device->description.devicePath, lpFileName))
            continue;
        // An interface that is not enabled has no symbolic link to open.
        if (!device->description.interfaceActive)
            break;
        if (dwCreationDisposition != OPEN_EXISTING) {
            SetLastErrorCode(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (device->createFileError != ERROR_SUCCESS) {
            SetLastErrorCode(device->createFileError);
            return INVALID_HANDLE_VALUE;
        }
        // WinUSB serves one client at a time: while the device's file is open, every other
        // open is refused, whatever sharing it asks for.
        if (!device->openFile.expired()) {
            SetLastErrorCode(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        auto file = std::make_shared<FileObject>(device, dwFlagsAndAttributes);
        device->openFile = file;
        SetLastErrorCode(ERROR_SUCCESS);
        return InsertObject(std::move(file));
    }
    SetLastErrorCode(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

BOOL WINAPI WinUsb_Initialize(HANDLE DeviceHandle, PWINUSB_INTERFACE_HANDLE InterfaceHandle) {
    Guard guard(Mutex());
    ++Usb().initializeCalls;
    if (InterfaceHandle == nullptr) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto object = FindObject(DeviceHandle, ObjectKind::File, "WinUsb_Initialize");
    if (!object)
        return FALSE;
    FileObject& file = static_cast<FileObject&>(*object);
    UsbDeviceState& device = *file.device;
    ++device.initializeCalls;
    // WinUSB works only on handles opened for overlapped I/O.
    if ((file.flags & FILE_FLAG_OVERLAPPED) == 0) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!device.present) {
        SetLastErrorCode(device.removedError);
        return FALSE;
    }
    if (device.initializeError != ERROR_SUCCESS) {
        SetLastErrorCode(device.initializeError);
        return FALSE;
    }
    ++device.openInterfaces;
    *InterfaceHandle = InsertObject(std::make_shared<WinUsbObject>(file.device, object));
    SetLastErrorCode(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE InterfaceHandle) {
    Guard guard(Mutex());
    if (InterfaceHandle == INVALID_HANDLE_VALUE) {
        InterfaceOf(InterfaceHandle, "WinUsb_Free");
        return FALSE;
    }
    auto usb = InterfaceOf(InterfaceHandle, "WinUsb_Free");
    if (!usb) {
        RemoveObject(InterfaceHandle, ObjectKind::WinUsbInterface, "WinUsb_Free");
        return FALSE;
    }
    // WinUSB releases the interface through its file: WinUsb_Free comes before CloseHandle.
    if (usb->file.expired())
        ViolationLocked("WinUsb_Free after the interface's file handle was closed");
    const std::shared_ptr<UsbDeviceState> device = usb->device;
    const bool pending =
        std::any_of(device->pending.begin(), device->pending.end(), [&](const PendingRead& read) {
            return read.interfaceHandle == InterfaceHandle;
        });
    if (pending) {
        ViolationLocked("WinUsb_Free with a read still pending on the interface");
        AbortReads(*device, InterfaceHandle, -1);
    }
    --device->openInterfaces;
    RemoveObject(InterfaceHandle, ObjectKind::WinUsbInterface, "WinUsb_Free");
    return TRUE;
}

BOOL WINAPI WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                          UCHAR AlternateInterfaceNumber,
                                          PUSB_INTERFACE_DESCRIPTOR UsbAltInterfaceDescriptor) {
    Guard guard(Mutex());
    auto device = DeviceOf(InterfaceHandle, "WinUsb_QueryInterfaceSettings");
    if (!device)
        return FALSE;
    if (UsbAltInterfaceDescriptor == nullptr) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (AlternateInterfaceNumber != 0) {
        SetLastErrorCode(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    *UsbAltInterfaceDescriptor = device->description.interfaceDescriptor;
    SetLastErrorCode(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                             UCHAR AlternateInterfaceNumber, UCHAR PipeIndex,
                             PWINUSB_PIPE_INFORMATION PipeInformation) {
    Guard guard(Mutex());
    auto device = DeviceOf(InterfaceHandle, "WinUsb_QueryPipe");
    if (!device)
        return FALSE;
    if (PipeInformation == nullptr) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (AlternateInterfaceNumber != 0 || PipeIndex >= device->description.pipes.size()) {
        SetLastErrorCode(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    *PipeInformation = device->description.pipes[PipeIndex];
    SetLastErrorCode(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID, PUCHAR Buffer,
                            ULONG BufferLength, PULONG LengthTransferred, LPOVERLAPPED Overlapped) {
    Guard guard(Mutex());
    auto device = DeviceOf(InterfaceHandle, "WinUsb_ReadPipe");
    if (!device)
        return FALSE;
    if (Buffer == nullptr || Overlapped == nullptr) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (InFlight(Overlapped)) {
        ViolationLocked("WinUsb_ReadPipe posted on an OVERLAPPED whose read is still in flight");
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!device->present) {
        SetLastErrorCode(device->removedError);
        return FALSE;
    }
    if (LengthTransferred != nullptr)
        *LengthTransferred = 0;
    Overlapped->Internal = STATUS_PENDING;
    Overlapped->InternalHigh = 0;
    if (Overlapped->hEvent != nullptr)
        ResetEventLocked(Overlapped->hEvent, "WinUsb_ReadPipe");
    ++device->readsPosted;
    device->readPipes.push_back(PipeID);
    auto& queued = device->completions[PipeID];
    const bool stalled = Stalled(*device, PipeID);
    if (device->completeAtOnce && (stalled || !queued.empty())) {
        // Overlapped I/O that completes at once returns its result directly; a success still
        // signals the event, as the I/O manager does for every completed request.
        ReadCompletion completion = stalled ? stallCompletion : std::move(queued.front());
        if (!stalled)
            queued.pop_front();
        const ULONG copied =
            completion.error != ERROR_SUCCESS
                ? 0
                : static_cast<ULONG>(std::min<size_t>(completion.report.size(), BufferLength));
        std::copy_n(completion.report.begin(), copied, Buffer);
        Overlapped->Internal = completion.error;
        Overlapped->InternalHigh = copied;
        if (device->readObserver) {
            device->readObserver(ReadStep::Posted, PipeID);
            device->readObserver(ReadStep::Completed, PipeID);
        }
        if (completion.error != ERROR_SUCCESS) {
            SetLastErrorCode(completion.error);
            return FALSE;
        }
        if (LengthTransferred != nullptr)
            *LengthTransferred = copied;
        if (Overlapped->hEvent != nullptr)
            SignalEventLocked(Overlapped->hEvent, "read completion");
        SetLastErrorCode(ERROR_SUCCESS);
        return TRUE;
    }
    // A pipe that the device does not have never brings a report: the read stays pending.
    device->pending.push_back(
        PendingRead{InterfaceHandle, PipeID, Buffer, BufferLength, Overlapped});
    if (device->readObserver)
        device->readObserver(ReadStep::Posted, PipeID);
    WakeWaitersLocked(); // for WaitForPendingReads
    if (stalled)
        Complete(*device, std::prev(device->pending.end()), stallCompletion);
    else
        Match(*device, PipeID);
    SetLastErrorCode(ERROR_IO_PENDING);
    return FALSE;
}

BOOL WINAPI WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                       LPOVERLAPPED lpOverlapped,
                                       LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
    Guard guard(Mutex());
    auto device = DeviceOf(InterfaceHandle, "WinUsb_GetOverlappedResult");
    if (!device)
        return FALSE;
    if (lpOverlapped == nullptr || lpNumberOfBytesTransferred == nullptr) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (InFlight(lpOverlapped)) {
        if (!bWait) {
            SetLastErrorCode(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        Signalled().wait(guard, [&] { return !InFlight(lpOverlapped); });
    }
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    const DWORD status = static_cast<DWORD>(lpOverlapped->Internal);
    if (status != ERROR_SUCCESS) {
        SetLastErrorCode(status);
        return FALSE;
    }
    SetLastErrorCode(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID) {
    Guard guard(Mutex());
    auto device = DeviceOf(InterfaceHandle, "WinUsb_AbortPipe");
    if (!device)
        return FALSE;
    AbortReads(*device, InterfaceHandle, PipeID);
    SetLastErrorCode(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID) {
    Guard guard(Mutex());
    auto device = DeviceOf(InterfaceHandle, "WinUsb_ResetPipe");
    if (!device)
        return FALSE;
    if (!device->present) {
        SetLastErrorCode(device->removedError);
        return FALSE;
    }
    ++device->pipeResets;
    // WinUSB documents that the reset clears the stall condition (and the data toggle).
    auto stall = device->stalls.find(PipeID);
    if (stall != device->stalls.end() && stall->second.clearedByReset)
        stall->second.stalled = false;
    Match(*device, PipeID);
    SetLastErrorCode(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID,
                                 ULONG PolicyType, ULONG ValueLength, PVOID Value) {
    Guard guard(Mutex());
    auto usb = InterfaceOf(InterfaceHandle, "WinUsb_SetPipePolicy");
    auto device = DeviceOf(InterfaceHandle, "WinUsb_SetPipePolicy");
    if (!usb || !device)
        return FALSE;
    // Only the control pipe's time-out is simulated; the rest is refused, not guessed at.
    if (PolicyType != PIPE_TRANSFER_TIMEOUT || PipeID != controlPipe) {
        SetLastErrorCode(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // The time-out policy is documented as a ULONG.
    if (Value == nullptr || ValueLength != sizeof(ULONG)) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    usb->controlTimeoutMs = *static_cast<const ULONG*>(Value);
    SetLastErrorCode(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                   WINUSB_SETUP_PACKET SetupPacket, PUCHAR Buffer,
                                   ULONG BufferLength, PULONG LengthTransferred,
                                   LPOVERLAPPED Overlapped) {
    Guard guard(Mutex());
    auto usb = InterfaceOf(InterfaceHandle, "WinUsb_ControlTransfer");
    auto device = DeviceOf(InterfaceHandle, "WinUsb_ControlTransfer");
    if (!usb || !device)
        return FALSE;
    if (Overlapped != nullptr) {
        // Every caller here waits for its transfer; an overlapped one is not simulated.
        SetLastErrorCode(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (BufferLength > 0 && Buffer == nullptr) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!device->present) {
        SetLastErrorCode(device->removedError);
        return FALSE;
    }
    ControlTransferRecord record{SetupPacket, {}};
    if (Buffer != nullptr)
        record.data.assign(Buffer, Buffer + BufferLength);
    device->controlTransfers.push_back(record);
    if (device->controlTransferMs > 0.0) {
        // WinUSB cancels a transfer that outlasts the pipe's time-out and fails it with
        // ERROR_SEM_TIMEOUT.
        const ULONG timeoutMs = usb->controlTimeoutMs;
        const bool timesOut = timeoutMs != 0 && device->controlTransferMs > timeoutMs;
        const double takesMs = timesOut ? timeoutMs : device->controlTransferMs;
        guard.unlock();
        if (VirtualTime())
            AdvanceMs(takesMs);
        else
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(takesMs));
        guard.lock();
        if (timesOut) {
            SetLastErrorCode(ERROR_SEM_TIMEOUT);
            return FALSE;
        }
    }
    if (device->controlResult == FALSE) {
        SetLastErrorCode(device->controlError);
        return FALSE;
    }
    if (LengthTransferred != nullptr)
        *LengthTransferred = BufferLength;
    SetLastErrorCode(ERROR_SUCCESS);
    return TRUE;
}
