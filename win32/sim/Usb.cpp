// The simulated machine's USB devices: device files, WinUSB interfaces, the device side of the
// endpoints, overlapped reads under WinUSB's pipe policies, control transfers and power. The
// rules are listed in tavik_win32/sim/Usb.h, each there with whether WinUSB documents it.
#include <algorithm>
#include <cwctype>
#include <deque>
#include <map>

#include <tavik_win32/sim/Usb.h>

#include "MachineState.h"
#include "UsbState.h"

namespace tavik::sim {

using namespace detail;

namespace {

constexpr UCHAR controlPipe = 0x00;
constexpr UCHAR pipeDirectionIn = 0x80;
// WinUSB documents a default time-out of 5 seconds for control transfers, none for the others.
constexpr ULONG defaultControlTimeoutMs = 5000;
// What a read fails with when the device sends more than it holds and partial reads are not
// allowed: not documented, assumed.
constexpr DWORD oversizedReadError = ERROR_BAD_LENGTH;

struct WinUsbObject : Object {
    WinUsbObject(std::shared_ptr<UsbDeviceState> d, std::weak_ptr<Object> f)
        : Object(ObjectKind::WinUsbInterface), device(std::move(d)), file(std::move(f)) {}
    std::shared_ptr<UsbDeviceState> device;
    // The file the interface was initialised on; expired once it is closed.
    std::weak_ptr<Object> file;
};

struct FileObject : Object {
    FileObject(std::shared_ptr<UsbDeviceState> d, DWORD f)
        : Object(ObjectKind::File), device(std::move(d)), flags(f) {}
    void ClosingLocked() override;
    std::shared_ptr<UsbDeviceState> device;
    DWORD flags;
};

struct UsbArea : Area {
    std::vector<std::shared_ptr<UsbDeviceState>> devices;
    DWORD lastInstance = 0;
    size_t initializeCalls = 0;
    uint64_t lastReadSerial = 0;
    UsbAssumptions assumptions;

    void Reset() override {
        Guard guard(Mutex());
        devices.clear();
        lastInstance = 0;
        initializeCalls = 0;
        lastReadSerial = 0;
        assumptions = UsbAssumptions{};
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

// A gone device fails every request with the error its removal chose.
bool Gone(const UsbDeviceState& device) {
    if (device.present)
        return false;
    SetLastErrorCode(device.removedError);
    return true;
}

const WINUSB_PIPE_INFORMATION* PipeInfo(const UsbDeviceState& device, UCHAR pipeId) {
    for (const WINUSB_PIPE_INFORMATION& pipe : device.description.pipes)
        if (pipe.PipeId == pipeId)
            return &pipe;
    return nullptr;
}

// 0 for a pipe the device does not have, whose reads never bring anything.
ULONG MaximumPacketSize(const UsbDeviceState& device, UCHAR pipeId) {
    const WINUSB_PIPE_INFORMATION* pipe = PipeInfo(device, pipeId);
    return pipe != nullptr ? pipe->MaximumPacketSize : 0;
}

PipePolicies& Policies(UsbDeviceState& device, UCHAR pipeId) {
    auto found = device.pipePolicies.find(pipeId);
    if (found != device.pipePolicies.end())
        return found->second;
    PipePolicies& policies = device.pipePolicies[pipeId];
    if (pipeId == controlPipe)
        policies.transferTimeoutMs = defaultControlTimeoutMs;
    return policies;
}

// A new client, or none: every policy at its default, the power policy as the INF sets it.
void DefaultClientSettings(UsbDeviceState& device) {
    device.pipePolicies.clear();
    device.autoSuspend = device.description.power.defaultIdleState;
    device.suspendDelayMs = device.description.power.defaultIdleTimeoutMs;
}

bool Stalled(const UsbDeviceState& device, UCHAR pipeId) {
    auto stall = device.stalls.find(pipeId);
    return stall != device.stalls.end() && stall->second.stalled;
}

void NoteTransfer(UsbDeviceState& device) {
    device.lastTransferMs = NowLockedMs();
}

// Selective suspend, looked at lazily: a device that has been idle for the suspend delay since
// its last transfer, with everything that allows it, was suspended at that moment.
void UpdatePower(UsbDeviceState& device) {
    const UsbPowerSettings& power = device.description.power;
    if (device.suspended || !device.present || !power.idleEnabled || !device.autoSuspend ||
        (!power.remoteWake && !power.ignoreWakeEnable) || device.controlTransfersInFlight > 0)
        return;
    if (NowLockedMs() >= device.lastTransferMs + device.suspendDelayMs) {
        device.suspended = true;
        ++device.suspends;
    }
}

// What a halted endpoint answers to every read: the host controller sees a STALL handshake.
constexpr DWORD stallError = ERROR_GEN_FAILURE;

// The pipe starts afresh: the halt clears (unless the device halts again at once) and the rest
// WinUSB kept of a packet is gone.
void ResetPipeLocked(UsbDeviceState& device, UCHAR pipeId) {
    auto stall = device.stalls.find(pipeId);
    if (stall != device.stalls.end() && stall->second.clearedByReset)
        stall->second.stalled = false;
    Policies(device, pipeId).keptRest.clear();
}

std::deque<PendingRead>::iterator FindRead(UsbDeviceState& device, uint64_t serial) {
    return std::find_if(device.pending.begin(), device.pending.end(),
                        [&](const PendingRead& read) { return read.serial == serial; });
}

std::deque<PendingRead>::iterator OldestRead(UsbDeviceState& device, UCHAR pipeId) {
    return std::find_if(device.pending.begin(), device.pending.end(),
                        [&](const PendingRead& read) { return read.pipeId == pipeId; });
}

// The read's transfer is over: its result goes into its OVERLAPPED and its event is signalled.
// A read that fails inside WinUsb_ReadPipe (CompleteReadsAtOnce) returns its error instead and
// signals nothing, as an overlapped request that fails before it is pending.
void Complete(UsbDeviceState& device, std::deque<PendingRead>::iterator read, DWORD error) {
    const ULONG transferred = error == ERROR_SUCCESS ? read->filled : 0;
    read->overlapped->InternalHigh = transferred;
    read->overlapped->Internal = error;
    const HANDLE event = read->overlapped->hEvent;
    const UCHAR pipeId = read->pipeId;
    AtOnce* const atOnce = read->atOnce;
    device.pending.erase(read);
    NoteTransfer(device);
    if (atOnce != nullptr)
        *atOnce = AtOnce{true, error, transferred};
    if (device.readObserver)
        device.readObserver(ReadStep::Completed, pipeId);
    WakeWaitersLocked(); // for a waiting WinUsb_GetOverlappedResult
    if (event != nullptr && !(atOnce != nullptr && error != ERROR_SUCCESS))
        SignalEventLocked(event, "read completion");
}

// Fails a read on a halted pipe; under AUTO_CLEAR_STALL the halt then clears itself.
void FailStalled(UsbDeviceState& device, std::deque<PendingRead>::iterator read) {
    const UCHAR pipeId = read->pipeId;
    Complete(device, read, stallError);
    if (Policies(device, pipeId).autoClearStall)
        ResetPipeLocked(device, pipeId);
}

// One packet of the device into the read: true when that ended the read's transfer.
bool Deliver(UsbDeviceState& device, std::deque<PendingRead>::iterator read,
             const std::vector<uint8_t>& packet) {
    PipePolicies& policies = Policies(device, read->pipeId);
    const size_t room = read->length - read->filled;
    const size_t copied = std::min(packet.size(), room);
    std::copy_n(packet.begin(), copied, read->buffer + read->filled);
    read->filled += static_cast<ULONG>(copied);
    if (packet.size() > room) {
        // More than the read holds: the pipe's packets are larger than the read.
        if (!policies.allowPartialReads) {
            Complete(device, read, oversizedReadError);
        } else {
            if (!policies.autoFlush)
                policies.keptRest.assign(packet.begin() + static_cast<std::ptrdiff_t>(copied),
                                         packet.end());
            Complete(device, read, ERROR_SUCCESS);
        }
        return true;
    }
    const ULONG maximum = MaximumPacketSize(device, read->pipeId);
    const bool shortPacket = maximum == 0 || packet.size() < maximum;
    if (read->filled == read->length || (shortPacket && !policies.ignoreShortPackets)) {
        Complete(device, read, ERROR_SUCCESS);
        return true;
    }
    return false;
}

// What WinUSB kept of an earlier packet opens a new read: true when that ended it.
bool TakeKeptRest(UsbDeviceState& device, std::deque<PendingRead>::iterator read) {
    std::vector<uint8_t>& kept = Policies(device, read->pipeId).keptRest;
    if (kept.empty())
        return false;
    const size_t taken = std::min<size_t>(kept.size(), read->length);
    std::copy_n(kept.begin(), taken, read->buffer);
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(taken));
    read->filled = static_cast<ULONG>(taken);
    if (Usb().assumptions.keptRestCompletesNextRead || read->filled == read->length) {
        Complete(device, read, ERROR_SUCCESS);
        return true;
    }
    return false;
}

size_t ReportsQueued(const std::deque<ReadCompletion>& queue) {
    return static_cast<size_t>(std::count_if(queue.begin(), queue.end(), [](const auto& entry) {
        return entry.error == ERROR_SUCCESS;
    }));
}

// The device keeps what its buffer holds and drops the oldest of the rest.
void KeepWhatTheBufferHolds(UsbDeviceState& device, std::deque<ReadCompletion>& queue) {
    for (size_t queued = ReportsQueued(queue); queued > device.description.deviceBufferReports;
         --queued) {
        auto oldest = std::find_if(queue.begin(), queue.end(),
                                   [](const auto& entry) { return entry.error == ERROR_SUCCESS; });
        queue.erase(oldest);
        ++device.reportsDropped;
    }
}

// Hands the pipe's queue, oldest first, to its pending reads. A halted pipe or a suspended
// device delivers nothing: the packets wait in the device's buffer.
void Match(UsbDeviceState& device, UCHAR pipeId) {
    auto& queue = device.completions[pipeId];
    while (!device.suspended && !queue.empty() && !Stalled(device, pipeId)) {
        auto read = OldestRead(device, pipeId);
        if (read == device.pending.end())
            break;
        ReadCompletion completion = std::move(queue.front());
        queue.pop_front();
        if (completion.error != ERROR_SUCCESS)
            Complete(device, read, completion.error);
        else
            Deliver(device, read, completion.report);
    }
    KeepWhatTheBufferHolds(device, queue);
}

void MatchAll(UsbDeviceState& device) {
    std::vector<UCHAR> pipes;
    for (const auto& entry : device.completions)
        pipes.push_back(entry.first);
    for (UCHAR pipeId : pipes)
        Match(device, pipeId);
}

// Back to full power: a transfer's worth of activity, the pipes reset where the client asked,
// and what waited in the buffers goes to the pending reads.
void Resume(UsbDeviceState& device) {
    device.suspended = false;
    ++device.resumes;
    NoteTransfer(device);
    for (auto& entry : device.pipePolicies) {
        if (entry.second.resetPipeOnResume) {
            ResetPipeLocked(device, entry.first);
            ++device.pipeResetsOnResume;
        }
    }
    MatchAll(device);
}

// A request of the host that needs the device awake.
void Wake(UsbDeviceState& device) {
    UpdatePower(device);
    if (device.suspended)
        Resume(device);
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
            Complete(device, read, ERROR_OPERATION_ABORTED);
            read = device.pending.begin();
        } else {
            ++read;
        }
    }
}

void UnplugLocked(UsbDeviceState& device, RemovalErrors errors) {
    device.present = false;
    device.removedError = errors.laterCalls;
    device.completions.clear();
    while (!device.pending.empty())
        Complete(device, device.pending.begin(), errors.pendingRead);
}

// PIPE_TRANSFER_TIMEOUT of an IN pipe: cancels the read once the virtual clock passes it.
void ScheduleReadTimeout(const std::shared_ptr<UsbDeviceState>& state, uint64_t serial,
                         ULONG timeoutMs) {
    if (timeoutMs == 0 || !VirtualTimeLocked())
        return;
    std::weak_ptr<UsbDeviceState> weak = state;
    ScheduleAtLocked(NowLockedMs() + timeoutMs, [weak, serial] {
        Guard guard(Mutex());
        const std::shared_ptr<UsbDeviceState> device = weak.lock();
        if (!device)
            return;
        auto read = FindRead(*device, serial);
        if (read != device->pending.end())
            Complete(*device, read, ERROR_SEM_TIMEOUT);
    });
}

// Windows: closing the last handle of a file cancels the I/O still pending on it; a device has
// one client at a time, so every pending read of the device is that file's.
void FileObject::ClosingLocked() {
    while (!device->pending.empty())
        Complete(*device, device->pending.begin(), ERROR_OPERATION_ABORTED);
    DefaultClientSettings(*device);
}

} // namespace

UsbDevice::UsbDevice(std::shared_ptr<UsbDeviceState> s) : state(std::move(s)) {}

void UsbDevice::QueueReport(uint8_t pipeId, const std::vector<uint8_t>& report) {
    Guard guard(Mutex());
    if (!state->present)
        return;
    const ULONG maximum = MaximumPacketSize(*state, pipeId);
    if (maximum != 0 && report.size() > maximum) {
        ViolationLocked("QueueReport: a packet of " + std::to_string(report.size()) +
                        " bytes on a pipe whose packets hold " + std::to_string(maximum));
        return;
    }
    UpdatePower(*state);
    if (state->suspended && state->description.power.remoteWake)
        Resume(*state);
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

size_t UsbDevice::BufferedReports() const {
    Guard guard(Mutex());
    size_t buffered = 0;
    for (const auto& entry : state->completions)
        buffered += ReportsQueued(entry.second);
    return buffered;
}

size_t UsbDevice::ReportsDropped() const {
    Guard guard(Mutex());
    return state->reportsDropped;
}

void UsbDevice::WaitForPendingReads(size_t count) const {
    Guard guard(Mutex());
    Signalled().wait(guard, [&] { return state->pending.size() >= count; });
}

void UsbDevice::SetReadObserver(std::function<void(ReadStep, uint8_t)> observer) {
    Guard guard(Mutex());
    state->readObserver = std::move(observer);
}

ULONG UsbDevice::PipePolicy(uint8_t pipeId, ULONG policyType) const {
    Guard guard(Mutex());
    auto found = state->pipePolicies.find(pipeId);
    const PipePolicies policies =
        found != state->pipePolicies.end() ? found->second : PipePolicies{};
    switch (policyType) {
    case SHORT_PACKET_TERMINATE:
        return policies.shortPacketTerminate;
    case AUTO_CLEAR_STALL:
        return policies.autoClearStall;
    case PIPE_TRANSFER_TIMEOUT:
        return pipeId == controlPipe && found == state->pipePolicies.end()
                   ? defaultControlTimeoutMs
                   : policies.transferTimeoutMs;
    case IGNORE_SHORT_PACKETS:
        return policies.ignoreShortPackets;
    case ALLOW_PARTIAL_READS:
        return policies.allowPartialReads;
    case AUTO_FLUSH:
        return policies.autoFlush;
    case RAW_IO:
        return policies.rawIo;
    case RESET_PIPE_ON_RESUME:
        return policies.resetPipeOnResume;
    default:
        return 0;
    }
}

UsbPowerState UsbDevice::Power() const {
    Guard guard(Mutex());
    UpdatePower(*state);
    return UsbPowerState{state->autoSuspend, state->suspendDelayMs, state->suspended,
                         state->suspends,    state->resumes,        state->pipeResetsOnResume};
}

void UsbDevice::CompleteReadsAtOnce(bool atOnce) {
    Guard guard(Mutex());
    state->completeAtOnce = atOnce;
}

void UsbDevice::StallPipe(uint8_t pipeId, bool clearedByReset) {
    Guard guard(Mutex());
    state->stalls[pipeId] = PipeStall{true, clearedByReset};
    for (auto read = OldestRead(*state, pipeId);
         read != state->pending.end() && Stalled(*state, pipeId); read = OldestRead(*state, pipeId))
        FailStalled(*state, read);
    Match(*state, pipeId);
}

size_t UsbDevice::PipeResets() const {
    Guard guard(Mutex());
    return state->pipeResets;
}

void UsbDevice::Unplug(RemovalErrors errors) {
    Guard guard(Mutex());
    UnplugLocked(*state, errors);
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

void UsbDevice::FailPipePolicy(ULONG policyType, DWORD error) {
    Guard guard(Mutex());
    if (error == ERROR_SUCCESS)
        state->pipePolicyErrors.erase(policyType);
    else
        state->pipePolicyErrors[policyType] = error;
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
    DefaultClientSettings(*state);
    Guard guard(Mutex());
    state->lastTransferMs = NowLockedMs();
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

void SetUsbAssumptions(const UsbAssumptions& assumptions) {
    Guard guard(Mutex());
    Usb().assumptions = assumptions;
}

std::vector<UsbDevice> SleepAndWake(SleepOutcome outcome, RemovalErrors errors) {
    std::vector<UsbDeviceDescription> returning;
    {
        Guard guard(Mutex());
        for (const auto& device : Usb().devices) {
            if (!device->present)
                continue;
            if (outcome == SleepOutcome::DevicesReturnAnew) {
                UnplugLocked(*device, errors);
                returning.push_back(device->description);
                continue;
            }
            while (!device->pending.empty())
                Complete(*device, device->pending.begin(), ERROR_OPERATION_ABORTED);
            for (auto& entry : device->completions)
                entry.second.clear();
            // Every device sleeps with the system, and wakes with it.
            if (!device->suspended)
                ++device->suspends;
            device->suspended = true;
            Resume(*device);
        }
    }
    std::vector<UsbDevice> anew;
    for (const UsbDeviceDescription& description : returning)
        anew.push_back(AttachUsbDevice(description));
    return anew;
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
    description.deviceBufferReports = 8;
    description.power.idleEnabled = true;
    description.power.defaultIdleState = true;
    description.power.defaultIdleTimeoutMs = 5000;
    description.power.ignoreWakeEnable = true;
    description.power.remoteWake = false;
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
    if (Gone(device))
        return FALSE;
    if (device.initializeError != ERROR_SUCCESS) {
        SetLastErrorCode(device.initializeError);
        return FALSE;
    }
    Wake(device);
    DefaultClientSettings(device);
    NoteTransfer(device);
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
    // The transfer's caller is still inside WinUSB with this handle.
    if (device->controlTransfersInFlight > 0)
        ViolationLocked("WinUsb_Free while a control transfer is under way on the interface");
    DefaultClientSettings(*device);
    --device->openInterfaces;
    RemoveObject(InterfaceHandle, ObjectKind::WinUsbInterface, "WinUsb_Free");
    return TRUE;
}

BOOL WINAPI WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                          UCHAR AlternateInterfaceNumber,
                                          PUSB_INTERFACE_DESCRIPTOR UsbAltInterfaceDescriptor) {
    Guard guard(Mutex());
    auto device = DeviceOf(InterfaceHandle, "WinUsb_QueryInterfaceSettings");
    if (!device || Gone(*device))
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
    if (!device || Gone(*device))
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
    if (Gone(*device))
        return FALSE;
    PipePolicies& policies = Policies(*device, PipeID);
    const ULONG maximum = MaximumPacketSize(*device, PipeID);
    if (policies.rawIo && maximum != 0 && (BufferLength == 0 || BufferLength % maximum != 0)) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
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

    // Overlapped I/O that completes at once returns its result directly; a success still
    // signals the event, as the I/O manager does for every completed request.
    AtOnce atOnce;
    const uint64_t serial = ++Usb().lastReadSerial;
    device->pending.push_back(PendingRead{InterfaceHandle, PipeID, Buffer, BufferLength, Overlapped,
                                          0, serial, device->completeAtOnce ? &atOnce : nullptr});
    if (device->readObserver)
        device->readObserver(ReadStep::Posted, PipeID);
    WakeWaitersLocked(); // for WaitForPendingReads
    UpdatePower(*device);
    if (device->suspended && Usb().assumptions.newReadResumes)
        Resume(*device);
    auto read = FindRead(*device, serial);
    // A pipe that the device does not have never brings a report: the read stays pending.
    if (read != device->pending.end() && !TakeKeptRest(*device, read)) {
        if (Stalled(*device, PipeID))
            FailStalled(*device, read);
        Match(*device, PipeID);
    }
    read = FindRead(*device, serial);
    if (read != device->pending.end()) {
        read->atOnce = nullptr;
        ScheduleReadTimeout(device, serial, policies.transferTimeoutMs);
    }
    if (atOnce.completed) {
        if (atOnce.error != ERROR_SUCCESS) {
            SetLastErrorCode(atOnce.error);
            return FALSE;
        }
        if (LengthTransferred != nullptr)
            *LengthTransferred = atOnce.transferred;
        SetLastErrorCode(ERROR_SUCCESS);
        return TRUE;
    }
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
    if (!device || Gone(*device))
        return FALSE;
    Wake(*device);
    ++device->pipeResets;
    // WinUSB documents that the reset clears the stall condition (and the data toggle).
    ResetPipeLocked(*device, PipeID);
    Match(*device, PipeID);
    SetLastErrorCode(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID,
                                 ULONG PolicyType, ULONG ValueLength, PVOID Value) {
    Guard guard(Mutex());
    auto device = DeviceOf(InterfaceHandle, "WinUsb_SetPipePolicy");
    if (!device || Gone(*device))
        return FALSE;
    const bool known = PolicyType >= SHORT_PACKET_TERMINATE && PolicyType <= RESET_PIPE_ON_RESUME &&
                       PolicyType != MAXIMUM_TRANSFER_SIZE;
    // The time-out is documented as a ULONG, every other policy as a UCHAR.
    const ULONG size = PolicyType == PIPE_TRANSFER_TIMEOUT ? sizeof(ULONG) : sizeof(UCHAR);
    if (!known || Value == nullptr || ValueLength != size ||
        (PipeID != controlPipe && PipeInfo(*device, PipeID) == nullptr)) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto refused = device->pipePolicyErrors.find(PolicyType);
    if (refused != device->pipePolicyErrors.end()) {
        SetLastErrorCode(refused->second);
        return FALSE;
    }
    PipePolicies& policies = Policies(*device, PipeID);
    if (PolicyType == PIPE_TRANSFER_TIMEOUT) {
        policies.transferTimeoutMs = *static_cast<const ULONG*>(Value);
        SetLastErrorCode(ERROR_SUCCESS);
        return TRUE;
    }
    // The others are documented for bulk and interrupt pipes of one direction each; set on
    // another pipe they have no effect.
    const bool on = *static_cast<const UCHAR*>(Value) != 0;
    const bool in = (PipeID & pipeDirectionIn) != 0 && PipeID != controlPipe;
    const bool out = (PipeID & pipeDirectionIn) == 0 && PipeID != controlPipe;
    switch (PolicyType) {
    case SHORT_PACKET_TERMINATE:
        if (out)
            policies.shortPacketTerminate = on;
        break;
    case AUTO_CLEAR_STALL:
        if (in)
            policies.autoClearStall = on;
        break;
    case IGNORE_SHORT_PACKETS:
        if (in)
            policies.ignoreShortPackets = on;
        break;
    case ALLOW_PARTIAL_READS:
        if (in)
            policies.allowPartialReads = on;
        break;
    case AUTO_FLUSH:
        if (in)
            policies.autoFlush = on;
        break;
    case RAW_IO:
        if (in)
            policies.rawIo = on;
        break;
    case RESET_PIPE_ON_RESUME:
        if (PipeID != controlPipe)
            policies.resetPipeOnResume = on;
        break;
    default:
        break;
    }
    SetLastErrorCode(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI WinUsb_SetPowerPolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle, ULONG PolicyType,
                                  ULONG ValueLength, PVOID Value) {
    Guard guard(Mutex());
    auto device = DeviceOf(InterfaceHandle, "WinUsb_SetPowerPolicy");
    if (!device || Gone(*device))
        return FALSE;
    // AUTO_SUSPEND is documented as a UCHAR, SUSPEND_DELAY as a ULONG.
    if (Value == nullptr || (PolicyType != AUTO_SUSPEND && PolicyType != SUSPEND_DELAY) ||
        ValueLength != (PolicyType == AUTO_SUSPEND ? sizeof(UCHAR) : sizeof(ULONG))) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    UpdatePower(*device);
    if (PolicyType == AUTO_SUSPEND) {
        device->autoSuspend = *static_cast<const UCHAR*>(Value) != 0;
        // Off, the device is not to be suspended any more: one that is comes back.
        if (!device->autoSuspend && device->suspended)
            Resume(*device);
    } else {
        device->suspendDelayMs = *static_cast<const ULONG*>(Value);
    }
    SetLastErrorCode(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                   WINUSB_SETUP_PACKET SetupPacket, PUCHAR Buffer,
                                   ULONG BufferLength, PULONG LengthTransferred,
                                   LPOVERLAPPED Overlapped) {
    Guard guard(Mutex());
    auto device = DeviceOf(InterfaceHandle, "WinUsb_ControlTransfer");
    if (!device)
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
    if (Gone(*device))
        return FALSE;
    // A transfer on the control pipe is not an IN read: the device must be awake for it.
    Wake(*device);
    ControlTransferRecord record{SetupPacket, {}};
    if (Buffer != nullptr)
        record.data.assign(Buffer, Buffer + BufferLength);
    device->controlTransfers.push_back(record);
    bool timesOut = false;
    if (device->controlTransferMs > 0.0) {
        // WinUSB cancels a transfer that outlasts the pipe's time-out and fails it with
        // ERROR_SEM_TIMEOUT.
        const ULONG timeoutMs = Policies(*device, controlPipe).transferTimeoutMs;
        timesOut = timeoutMs != 0 && device->controlTransferMs > timeoutMs;
        const double takesMs = timesOut ? timeoutMs : device->controlTransferMs;
        ++device->controlTransfersInFlight;
        TakeTimeLocked(guard, takesMs);
        --device->controlTransfersInFlight;
    }
    NoteTransfer(*device);
    // The device went away while the transfer was under way.
    if (Gone(*device))
        return FALSE;
    if (timesOut) {
        SetLastErrorCode(ERROR_SEM_TIMEOUT);
        return FALSE;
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
