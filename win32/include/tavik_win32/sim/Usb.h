// Control interface of the simulated machine's USB devices.
//
// A test builds a device (its interface class, path, hardware identifiers, interface descriptor
// and pipes) and attaches it. CreateFileW on its path and WinUsb_Initialize on that file give a
// WinUSB interface whose reads and control transfers the test then drives:
// - Reads on a pipe complete in order with the completions the test queues (a report, possibly
//   short, or an error). A read posted while a completion is queued completes at once; a
//   completion queued while a read is pending completes that read. Either way the read starts
//   pending (ERROR_IO_PENDING, its event reset) and completion signals the event.
// - Control transfers are recorded (setup packet and data) and answer with a scripted result.
// - Devices come and go: attached at once or when the virtual clock reaches a time, unplugged at
//   once or at a time. Unplugging is a surprise removal as on Windows: reads still pending
//   complete with an error, and from then on new reads, control transfers and opens fail at once.
//   Handles stay open until their owner releases them.
// - Device setup (SetupDi*) enumerates the present devices by interface class; see
//   win32/sim/SetupApi.cpp for what it checks.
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
};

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

    // Surprise removal: pending reads complete with `readError`, queued completions are
    // dropped, and later reads, control transfers, opens and WinUSB initialisations fail at once
    // with ERROR_DEVICE_NOT_CONNECTED (CreateFileW: ERROR_FILE_NOT_FOUND). Final: a sensor
    // plugged in again is a new device (AttachUsbDevice).
    void Unplug(DWORD readError = ERROR_DEVICE_NOT_CONNECTED);
    // The same when the virtual clock reaches `atMs` (at once if it already has).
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
