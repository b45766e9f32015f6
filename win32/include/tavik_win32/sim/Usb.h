// Control interface of the simulated machine's USB devices.
//
// A test builds a device (its interface class, path, hardware identifiers, interface descriptor
// and pipes) and attaches it. CreateFileW on its path and WinUsb_Initialize on that file give a
// WinUSB interface whose reads and control transfers the test then drives:
// - One client at a time, as WinUSB allows: a second CreateFileW on a device whose file is open
//   fails with ERROR_ACCESS_DENIED. A WinUSB interface lives on its file: once the file is
//   closed, calls on the interface fail, and WinUsb_Free after CloseHandle is a violation.
// - Reads on a pipe complete in order with the completions the test queues (a report of any
//   length, zero included, or an error). Only the bytes a report brings are written, and the
//   transferred length says how many. A read posted while a completion is queued completes at
//   once; a completion queued while a read is pending completes that read. By default the read
//   starts pending (ERROR_IO_PENDING, its event reset) and completion signals the event; with
//   CompleteReadsAtOnce, a read whose completion is already there completes inside
//   WinUsb_ReadPipe (TRUE, or FALSE with its error), as WinUSB may, and still signals the event.
// - A stalled pipe fails every read with ERROR_GEN_FAILURE until WinUsb_ResetPipe clears it.
// - Control transfers are recorded (setup packet and data), answer with a scripted result, and
//   may take time; a transfer longer than the control pipe's PIPE_TRANSFER_TIMEOUT (5 s unless
//   set) fails with ERROR_SEM_TIMEOUT after that time.
// - Devices come and go: attached at once or when the virtual clock reaches a time, unplugged at
//   once or at a time. Unplugging is a surprise removal as on Windows: reads still pending
//   complete with one error, and from then on new reads, queries, control transfers and WinUSB
//   initialisations fail at once with another, as the Windows version decides (RemovalErrors);
//   CreateFileW fails with ERROR_FILE_NOT_FOUND. Handles stay open until their owner releases
//   them.
// - Device setup (SetupDi*) enumerates the present devices by interface class; a device whose
//   interface is not active is enumerated but lists no interface. See win32/sim/SetupApi.cpp for
//   what it checks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>

namespace tavik::sim {

struct UsbDeviceDescription {
    GUID interfaceClass{};
    std::wstring devicePath;
    // The hardware identifier property: a list of strings, most specific first.
    std::vector<std::wstring> hardwareIds;
    USB_INTERFACE_DESCRIPTOR interfaceDescriptor{};
    // The pipes of alternate setting 0; bNumEndpoints follows their number unless set.
    std::vector<WINUSB_PIPE_INFORMATION> pipes;
    // When not empty, the hardware identifier property exactly as stored, in place of the list
    // made from hardwareIds: a test can store one that lacks its terminating nulls.
    std::vector<WCHAR> hardwareIdData;
    // False: the device is present but its interface is not enabled (its driver did not start),
    // so device setup lists no interface for it and its path does not open.
    bool interfaceActive = true;
};

// The errors of a surprise removal: the pending read's, and that of every later call.
struct RemovalErrors {
    DWORD pendingRead;
    DWORD laterCalls;
};
// Windows 10 and later.
inline constexpr RemovalErrors windows10Removal{ERROR_NO_SUCH_DEVICE, ERROR_BAD_COMMAND};
// Windows 7.
inline constexpr RemovalErrors windows7Removal{ERROR_DEVICE_NOT_CONNECTED,
                                               ERROR_DEVICE_NOT_CONNECTED};
// A removal seen as the device's file vanishing.
inline constexpr RemovalErrors fileGoneRemoval{ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND};

struct ControlTransferRecord {
    WINUSB_SETUP_PACKET setup;
    std::vector<uint8_t> data;
};

struct UsbDeviceState;

// The two moments in a read's life that timing needs.
enum class ReadStep {
    Posted,    // the read has just become pending (a queued completion may complete it at once)
    Completed, // its result is in place and its event is about to be signalled
};

class TAVIK_SIM_API UsbDevice {
public:
    UsbDevice() = default;
    explicit UsbDevice(std::shared_ptr<UsbDeviceState> state);

    // Queues the completion of one read on `pipeId`: the report (which may be shorter or longer
    // than the read; a longer one is cut to the read's length).
    void QueueReport(uint8_t pipeId, const std::vector<uint8_t>& report);
    // Queues a read completion that fails with `error`.
    void QueueReadFailure(uint8_t pipeId, DWORD error);
    // Reads whose completion is already there complete inside WinUsb_ReadPipe (default: false,
    // every read starts pending).
    void CompleteReadsAtOnce(bool atOnce);
    // The endpoint halts: the read pending on it and every later one fail with
    // ERROR_GEN_FAILURE, queued reports wait. WinUsb_ResetPipe clears the stall, unless
    // `clearedByReset` is false (a device that halts again at once).
    void StallPipe(uint8_t pipeId, bool clearedByReset = true);
    // WinUsb_ResetPipe calls on the device.
    size_t PipeResets() const;
    // Reads posted and not yet completed, on every pipe.
    size_t PendingReads() const;
    // Reads posted since the device was attached.
    size_t ReadsPosted() const;
    // The pipe of every read posted since the device was attached, in order.
    std::vector<uint8_t> ReadPipesPosted() const;
    // Blocks until at least `count` reads are pending on the device: lets a test act once a pump
    // on another thread is waiting for a report.
    void WaitForPendingReads(size_t count = 1) const;
    // Calls `observer` at each step of every read on the device (empty: none), on the thread that
    // takes the step and with the machine's lock held, so that a benchmark can stamp the exact
    // moment of a completion or a post. It must not call into the machine; it should be quick,
    // as it delays the read it observes.
    void SetReadObserver(std::function<void(ReadStep step, uint8_t pipeId)> observer);

    // Control transfers made so far, in order.
    std::vector<ControlTransferRecord> ControlTransfers() const;
    // The result of later control transfers: TRUE, or FALSE with `error`.
    void SetControlTransferResult(BOOL result, DWORD error);
    // How long later control transfers take (in the machine's time: virtual time moves on by it,
    // running what is scheduled on the way, on the transferring thread).
    void SetControlTransferDuration(double ms);

    // CreateFileW on this device's path fails with `error` (0: it succeeds again).
    void FailCreateFile(DWORD error);
    // WinUsb_Initialize on this device fails with `error` (0: it succeeds again).
    void FailWinUsbInitialize(DWORD error);

    // How often WinUsb_Initialize was called for this device, and how many WinUSB interfaces on
    // it are open now.
    size_t WinUsbInitializeCalls() const;
    size_t OpenInterfaces() const;

    // Opens the device's WinUSB interface through the Win32 calls, as the library does
    // (CreateFileW for overlapped reading and writing, then WinUsb_Initialize), for tests that
    // drive the reader's protected members on an opened sensor. TRUE when both succeeded; the
    // handles are written either way and are the caller's to release.
    BOOL OpenWinUsb(HANDLE* file, WINUSB_INTERFACE_HANDLE* usb) const;

    // Surprise removal: pending reads complete with `errors.pendingRead`, queued completions are
    // dropped, and later reads, queries, control transfers and WinUSB initialisations fail at
    // once with `errors.laterCalls` (CreateFileW: ERROR_FILE_NOT_FOUND). Final: a sensor
    // plugged in again is a new device (AttachUsbDevice).
    void Unplug(RemovalErrors errors);
    // The same with `readError` for the pending reads and ERROR_DEVICE_NOT_CONNECTED after.
    void Unplug(DWORD readError = ERROR_DEVICE_NOT_CONNECTED);
    // The same when the virtual clock reaches `atMs` (at once if it already has).
    void UnplugAt(double atMs, RemovalErrors errors);
    void UnplugAt(double atMs, DWORD readError = ERROR_DEVICE_NOT_CONNECTED);
    bool Present() const;

    const UsbDeviceDescription& Description() const;
    explicit operator bool() const { return state != nullptr; }

    std::shared_ptr<UsbDeviceState> state;
};

// Attaches a device: from now on it is present and CreateFileW reaches it.
TAVIK_SIM_API UsbDevice AttachUsbDevice(const UsbDeviceDescription& description);
// Attaches a device when the virtual clock reaches `atMs` (at once if it already has); the
// device is then found through UsbDevices().
TAVIK_SIM_API void AttachUsbDeviceAt(double atMs, const UsbDeviceDescription& description);
// Every device attached since Reset, present or not, in order of attachment.
TAVIK_SIM_API std::vector<UsbDevice> UsbDevices();

// WinUsb_Initialize calls since Reset, whatever handle they were given.
TAVIK_SIM_API size_t WinUsbInitializeCalls();

// Device setup. Device information sets made by SetupDiGetClassDevsW since Reset.
TAVIK_SIM_API size_t DeviceInfoSetsCreated();
// SetupDiGetClassDevsW fails with `error` from now on (0: it succeeds again).
TAVIK_SIM_API void FailSetupDiGetClassDevs(DWORD error);

// The interface class of the touch sensor's WinUSB interface.
TAVIK_SIM_API GUID TouchSensorInterfaceClass();
// A sensor as the library expects it: the sensor's interface class, a path made from `index`,
// hardware identifiers ending in REV_<revision>, one interrupt-IN pipe 0x81 of 64 bytes.
TAVIK_SIM_API UsbDeviceDescription TouchSensorDescription(int index = 0,
                                                          const std::wstring& revision = L"0102");

} // namespace tavik::sim
