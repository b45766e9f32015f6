// Internals of the simulated USB devices, shared with the device-setup area, which reaches the
// devices through AttachedDevices only. Guarded by the machine's mutex.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <tavik_win32/sim/Usb.h>

namespace tavik::sim {

// The outcome of a read that completed inside WinUsb_ReadPipe.
struct AtOnce {
    bool completed = false;
    DWORD error = ERROR_SUCCESS;
    ULONG transferred = 0;
};

struct PendingRead {
    WINUSB_INTERFACE_HANDLE interfaceHandle;
    UCHAR pipeId;
    PUCHAR buffer;
    ULONG length;
    LPOVERLAPPED overlapped;
    // Bytes of the transfer written so far: a read goes on past a full packet that does not fill
    // it, and past a short one under IGNORE_SHORT_PACKETS.
    ULONG filled = 0;
    // Told apart by a PIPE_TRANSFER_TIMEOUT scheduled for it; never reused within a Reset.
    uint64_t serial = 0;
    // While WinUsb_ReadPipe runs with CompleteReadsAtOnce: where the read's outcome goes if it
    // completes inside the call.
    AtOnce* atOnce = nullptr;
};

// One entry of an endpoint's queue: a packet the device sends, or a scripted failure.
struct ReadCompletion {
    std::vector<uint8_t> report;
    DWORD error;
};

struct PipeStall {
    bool stalled = false;
    bool clearedByReset = true;
};

// A pipe's policies for the current client, at their documented defaults.
struct PipePolicies {
    bool allowPartialReads = true;
    bool autoFlush = false;
    bool rawIo = false;
    bool autoClearStall = false;
    bool ignoreShortPackets = false;
    bool resetPipeOnResume = false;
    bool shortPacketTerminate = false;
    ULONG transferTimeoutMs = 0;
    // The rest of a packet longer than a read, kept by WinUSB for the next read.
    std::vector<uint8_t> keptRest;
};

struct UsbDeviceState {
    UsbDeviceDescription description;
    // Told apart by device setup (SP_DEVINFO_DATA's DevInst); never reused within a Reset.
    DWORD instance = 0;
    bool present = true;
    // What calls fail with once the device is gone.
    DWORD removedError = ERROR_DEVICE_NOT_CONNECTED;
    // The file of the one client that has the device open; expired when none has.
    std::weak_ptr<void> openFile;
    bool completeAtOnce = false;
    std::map<UCHAR, PipeStall> stalls;
    size_t pipeResets = 0;
    double controlTransferMs = 0.0;
    size_t controlTransfersInFlight = 0;
    // Each IN endpoint's queue: the packets in the device's buffer and the scripted failures,
    // in the order they go.
    std::map<UCHAR, std::deque<ReadCompletion>> completions;
    size_t reportsDropped = 0;
    std::deque<PendingRead> pending;
    size_t readsPosted = 0;
    std::vector<uint8_t> readPipes;
    std::vector<ControlTransferRecord> controlTransfers;
    BOOL controlResult = TRUE;
    DWORD controlError = ERROR_SUCCESS;
    DWORD createFileError = ERROR_SUCCESS;
    DWORD initializeError = ERROR_SUCCESS;
    std::map<ULONG, DWORD> pipePolicyErrors;
    size_t initializeCalls = 0;
    size_t openInterfaces = 0;
    std::function<void(ReadStep, uint8_t)> readObserver;

    // The client's policies; back to their defaults when it lets go of the device.
    std::map<UCHAR, PipePolicies> pipePolicies;
    // Power: the policy as it stands, and what the device is doing.
    bool autoSuspend = false;
    ULONG suspendDelayMs = 0;
    bool suspended = false;
    double lastTransferMs = 0.0;
    size_t suspends = 0;
    size_t resumes = 0;
    size_t pipeResetsOnResume = 0;
};

namespace detail {
// Every device attached since Reset; needs the machine's mutex.
std::vector<std::shared_ptr<UsbDeviceState>> AttachedDevices();
} // namespace detail

} // namespace tavik::sim
