// Internals of the simulated USB devices, shared with the device-setup area. Guarded by the
// machine's mutex.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <tavik_win32/sim/Usb.h>

namespace tavik::sim {

struct PendingRead {
    WINUSB_INTERFACE_HANDLE interfaceHandle;
    UCHAR pipeId;
    PUCHAR buffer;
    ULONG length;
    LPOVERLAPPED overlapped;
};

struct ReadCompletion {
    std::vector<uint8_t> report;
    DWORD error;
};

struct PipeStall {
    bool stalled = false;
    bool clearedByReset = true;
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
    std::map<UCHAR, std::deque<ReadCompletion>> completions;
    std::deque<PendingRead> pending;
    size_t readsPosted = 0;
    std::vector<uint8_t> readPipes;
    std::vector<ControlTransferRecord> controlTransfers;
    BOOL controlResult = TRUE;
    DWORD controlError = ERROR_SUCCESS;
    DWORD createFileError = ERROR_SUCCESS;
    DWORD initializeError = ERROR_SUCCESS;
    size_t initializeCalls = 0;
    size_t openInterfaces = 0;
    std::function<void(ReadStep, uint8_t)> readObserver;
};

namespace detail {
// Every device attached since Reset; needs the machine's mutex.
std::vector<std::shared_ptr<UsbDeviceState>> AttachedDevices();
} // namespace detail

} // namespace tavik::sim
