// Control interface of the simulated machine's USB devices.
//
// A test builds a device (its interface class, path, hardware identifiers, interface descriptor,
// pipes, the device side of its endpoints and its power settings) and attaches it. CreateFileW
// on its path and WinUsb_Initialize on that file give a WinUSB interface whose reads and control
// transfers the test then drives. What WinUSB documents, the machine does; where the
// documentation is silent the rule is marked "assumed", and the assumed rules that a reader
// could depend on can be switched (UsbAssumptions).
//
// Files and interfaces
// - One client at a time, as WinUSB allows: a second CreateFileW on a device whose file is open
//   fails with ERROR_ACCESS_DENIED. A WinUSB interface lives on its file: once the file is
//   closed, calls on the interface fail, and WinUsb_Free after CloseHandle is a violation.
//   Closing the file cancels the reads pending on it (ERROR_OPERATION_ABORTED).
//
// The endpoint (each IN pipe)
// - The device sends packets (QueueReport: one packet, at most the pipe's MaximumPacketSize; a
//   longer one is the test's mistake and a violation). While a read is pending, a packet goes at
//   the host controller's next poll; the machine does not wait for the pipe's polling interval
//   (Interval, reported by WinUsb_QueryPipe), which is shorter than any wait of the library's:
//   a reader that keeps a read pending takes every packet.
// - While no read is pending (or the pipe is halted, or the device suspended) the device keeps
//   its packets in its own buffer of deviceBufferReports reports (the touch sensor keeps 8: one
//   millisecond at 8,000 reports a second) and drops the oldest when a new one does not fit, as
//   a device whose host is late does: ReportsDropped counts them. The buffer is the device's,
//   so it outlives a closed file; it empties only into reads.
// - A read takes packets until its transfer ends, as WinUSB does: at a short packet (shorter
//   than MaximumPacketSize; a zero-length one included), or once the read's buffer is full. Only
//   the bytes that came are written, and the transferred length says how many.
// - Scripted completions (QueueReadFailure) go in the same order as the packets.
//
// Pipe policies (WinUsb_SetPipePolicy), as documented for bulk and interrupt IN pipes, each
// starting at its documented default for every new interface:
// - ALLOW_PARTIAL_READS (default TRUE) and AUTO_FLUSH (default FALSE): a packet longer than the
//   read's room (possible when MaximumPacketSize exceeds the read) fills the read; with partial
//   reads allowed, the rest is discarded under AUTO_FLUSH and otherwise kept by WinUSB for the
//   next read. The kept rest completes the next read by itself (assumed: it could also be the
//   start of a read that goes on with the next packets; UsbAssumptions). Without partial reads
//   the read fails (with ERROR_BAD_LENGTH, assumed: the code is not documented).
// - IGNORE_SHORT_PACKETS (default FALSE): a short packet does not end the read; it ends only
//   once its buffer is full.
// - RAW_IO (default FALSE): reads must be a multiple of MaximumPacketSize long; others fail with
//   ERROR_INVALID_PARAMETER (assumed code).
// - AUTO_CLEAR_STALL (default FALSE): a halted pipe still fails the read it halts, then clears
//   itself as a reset would.
// - RESET_PIPE_ON_RESUME (default FALSE): after a resume (selective or after a system sleep) the
//   pipe is reset before it takes new reads: a halt and the rest WinUSB kept are cleared.
// - PIPE_TRANSFER_TIMEOUT (default 0, none; 5 s on the control pipe): a read still pending after
//   it is cancelled with ERROR_SEM_TIMEOUT. The machine enforces it in virtual time, where its
//   clock can run the cancellation; in real time it has no timer of its own and does not.
// - A policy of another pipe (SHORT_PACKET_TERMINATE, meant for OUT pipes; an IN policy on the
//   control pipe) is accepted and has no effect, as documented. A value of the wrong size, a pipe
//   the interface lacks or MAXIMUM_TRANSFER_SIZE (read-only) is refused with
//   ERROR_INVALID_PARAMETER (assumed code).
//
// Power (WinUsb_SetPowerPolicy, UsbPowerSettings)
// - Selective suspend happens only where the device's INF enables it (DeviceIdleEnabled), and
//   for a device that cannot wake itself only with DeviceIdleIgnoreWakeEnable. Then, with
//   AUTO_SUSPEND on (its default is DefaultIdleState), the device is suspended once it has been
//   idle for SUSPEND_DELAY ms (default DefaultIdleTimeout) since its last transfer; idle means
//   that no transfer is pending but IN reads, as documented. The touch sensor as modelled by
//   TouchSensorDescription is installed that way, without remote wake-up.
// - A suspended device sends nothing: its packets wait in its buffer. With remote wake-up it
//   resumes itself to send; without, it waits until the host resumes it: a control transfer, a
//   new WinUSB interface, AUTO_SUSPEND set to FALSE, or (assumed, UsbAssumptions) a newly posted
//   read. The power policies go back to the INF's defaults when the interface is freed or its
//   file closed (assumed: WinUSB's documentation does not say).
// - A system sleep (SleepAndWake) has no documented effect on a pending read; the machine offers
//   two readings: the reads are cancelled and the device stays (its buffer lost with its power),
//   or the device is lost as in a surprise removal and comes back as a new device.
//
// Control transfers are recorded (setup packet and data), answer with a scripted result, and
// may take time; a transfer longer than the control pipe's PIPE_TRANSFER_TIMEOUT (5 s unless
// set) fails with ERROR_SEM_TIMEOUT after that time, and one during which the device is
// unplugged fails with the removal's error.
//
// Removal: devices come and go, attached at once or when the virtual clock reaches a time,
// unplugged at once or at a time. Unplugging is a surprise removal as on Windows: reads still
// pending complete with one error, and from then on new reads, queries, policies, control
// transfers and WinUSB initialisations fail at once with another, as the Windows version decides
// (RemovalErrors); CreateFileW fails with ERROR_FILE_NOT_FOUND. Handles stay open until their
// owner releases them.
//
// Device setup (SetupDi*) enumerates the present devices by interface class; a device whose
// interface is not active is enumerated but lists no interface. See win32/sim/SetupApi.cpp for
// what it checks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>

namespace tavik::sim {

// Selective suspend as the device's INF sets it up (its HW.AddReg values), and whether the
// device can wake itself. The defaults describe a device whose INF says nothing: never
// suspended.
struct UsbPowerSettings {
    bool idleEnabled = false;          // DeviceIdleEnabled: without it AUTO_SUSPEND is ignored
    bool defaultIdleState = true;      // DefaultIdleState: AUTO_SUSPEND's default
    ULONG defaultIdleTimeoutMs = 5000; // DefaultIdleTimeout: SUSPEND_DELAY's default
    bool ignoreWakeEnable = false;     // DeviceIdleIgnoreWakeEnable: suspend a device that
                                       // cannot wake itself too
    bool remoteWake = false;           // the device resumes itself to send
};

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
    // Reports each IN endpoint keeps while no read takes them; the oldest goes when one more
    // comes.
    size_t deviceBufferReports = 8;
    UsbPowerSettings power;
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

// What the device's power is doing, and the policy its client set.
struct UsbPowerState {
    bool autoSuspend = false; // AUTO_SUSPEND as it stands (the INF's default until set)
    ULONG suspendDelayMs = 0; // SUSPEND_DELAY as it stands
    bool suspended = false;   // at the machine's clock now
    size_t suspends = 0;      // since the device was attached
    size_t resumes = 0;
    size_t pipeResetsOnResume = 0;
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

    // The device sends one packet on `pipeId` (at most the pipe's MaximumPacketSize): at once to
    // a pending read, else into its buffer. A device that is gone sends nothing.
    void QueueReport(uint8_t pipeId, const std::vector<uint8_t>& report);
    // Queues the completion of one read that fails with `error`, in order with the packets.
    void QueueReadFailure(uint8_t pipeId, DWORD error);
    // Reads whose completion is already there complete inside WinUsb_ReadPipe (default: false,
    // every read starts pending).
    void CompleteReadsAtOnce(bool atOnce);
    // The endpoint halts: the read pending on it and every later one fail with
    // ERROR_GEN_FAILURE, packets wait in the buffer. WinUsb_ResetPipe clears the stall, unless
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
    // Packets waiting in the device's buffers, on every pipe (scripted failures aside).
    size_t BufferedReports() const;
    // Packets the device's buffers dropped because no read took them in time.
    size_t ReportsDropped() const;
    // Blocks until at least `count` reads are pending on the device: lets a test act once a pump
    // on another thread is waiting for a report.
    void WaitForPendingReads(size_t count = 1) const;
    // Calls `observer` at each step of every read on the device (empty: none), on the thread that
    // takes the step and with the machine's lock held, so that a benchmark can stamp the exact
    // moment of a completion or a post. It must not call into the machine; it should be quick,
    // as it delays the read it observes.
    void SetReadObserver(std::function<void(ReadStep step, uint8_t pipeId)> observer);

    // The pipe policies WinUsb_SetPipePolicy last set on `pipeId` for the current interface,
    // read as WinUsb_GetPipePolicy would: the value, or 0 for a policy never set and off.
    ULONG PipePolicy(uint8_t pipeId, ULONG policyType) const;
    UsbPowerState Power() const;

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
    // WinUsb_SetPipePolicy of `policyType` on this device fails with `error` (0: it succeeds
    // again), as a WinUSB that lacks the policy would refuse it.
    void FailPipePolicy(ULONG policyType, DWORD error);

    // How often WinUsb_Initialize was called for this device, and how many WinUSB interfaces on
    // it are open now.
    size_t WinUsbInitializeCalls() const;
    size_t OpenInterfaces() const;

    // Opens the device's WinUSB interface through the Win32 calls, as the library does
    // (CreateFileW for overlapped reading and writing, then WinUsb_Initialize), for tests that
    // drive the reader's protected members on an opened sensor. TRUE when both succeeded; the
    // handles are written either way and are the caller's to release.
    BOOL OpenWinUsb(HANDLE* file, WINUSB_INTERFACE_HANDLE* usb) const;

    // Surprise removal: pending reads complete with `errors.pendingRead`, buffered packets are
    // dropped, and later reads, queries, policies, control transfers and WinUSB initialisations
    // fail at once with `errors.laterCalls` (CreateFileW: ERROR_FILE_NOT_FOUND), a control
    // transfer in flight included. Final: a sensor plugged in again is a new device
    // (AttachUsbDevice).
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

// The rules the machine assumes where WinUSB's documentation is silent; Reset restores these
// defaults. The library must work under every setting.
struct UsbAssumptions {
    // A read posted on a selectively suspended device resumes it (WinUSB's queues are
    // power-managed); false: the read waits like any other until something else resumes it.
    bool newReadResumes = true;
    // The rest of a packet that WinUSB kept (ALLOW_PARTIAL_READS without AUTO_FLUSH) completes
    // the next read by itself; false: it opens the next read, which goes on with the packets
    // that follow until its transfer ends.
    bool keptRestCompletesNextRead = true;
};
TAVIK_SIM_API void SetUsbAssumptions(const UsbAssumptions& assumptions);

// A system sleep has no documented effect on a pending WinUSB read: the two readings.
enum class SleepOutcome {
    // Pending reads complete with ERROR_OPERATION_ABORTED; each device stays, its buffers emptied
    // (it lost power), and its pipes are reset where RESET_PIPE_ON_RESUME asks.
    ReadsCancelled,
    // Each present device is lost as in a surprise removal (`errors`) and comes back after the
    // wake as a new device with the same description.
    DevicesReturnAnew,
};
// The system sleeps and wakes again at once (no code runs while it sleeps); returns the devices
// attached anew (none for ReadsCancelled).
TAVIK_SIM_API std::vector<UsbDevice> SleepAndWake(SleepOutcome outcome,
                                                  RemovalErrors errors = windows10Removal);

// Device setup. Device information sets made by SetupDiGetClassDevsW since Reset.
TAVIK_SIM_API size_t DeviceInfoSetsCreated();
// SetupDiGetClassDevsW fails with `error` from now on (0: it succeeds again).
TAVIK_SIM_API void FailSetupDiGetClassDevs(DWORD error);
// How long SetupDiGetClassDevsW takes from now on (in the machine's time, as a control
// transfer's duration: virtual time moves on by it on the calling thread), as enumerating the
// devices of a class may on a busy system.
TAVIK_SIM_API void SetDeviceSetupDuration(double ms);

// The interface class of the touch sensor's WinUSB interface.
TAVIK_SIM_API GUID TouchSensorInterfaceClass();
// A sensor as the library expects it: the sensor's interface class, a path made from `index`,
// hardware identifiers ending in REV_<revision>, one interrupt-IN pipe 0x81 of 64-byte packets
// polled every microframe, a buffer of 8 reports, and an INF that allows selective suspend
// (DeviceIdleEnabled, DefaultIdleState, DeviceIdleIgnoreWakeEnable, the 5 s DefaultIdleTimeout)
// for a device without remote wake-up: a reader that leaves AUTO_SUSPEND on loses the first touch
// after five quiet seconds.
TAVIK_SIM_API UsbDeviceDescription TouchSensorDescription(int index = 0,
                                                          const std::wstring& revision = L"0102");

} // namespace tavik::sim
