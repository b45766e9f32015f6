// The reader of the USB touch sensor.
//
// Finds the sensor by its WinUSB device-interface class, opens it (up to nine attempts, 250 ms
// apart), keeps one 64-byte read outstanding on its interrupt-IN pipe while PumpData runs, and
// hands every complete frame to the host's consumer on the pumping thread.
//
// Threads: PumpData runs on a thread of the host's own; SetPumpingDataStatus is meant for another
// thread. Close (and destruction) from another thread stops a running pump and waits for it to
// return before it releases anything. Open, Close, SetPumpingDataStatus and the firmware version
// serialise on one plain mutex; SetBypassMode takes it only around its transfer, which has a
// time-out of its own. Not copyable.
// Results: 1 success, 0 failure; PumpData's further values are listed at the constants below.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <tavik_win32.h>

#include "tavik/Export.h"
#include "tavik/ITouchDeviceReader.h"

namespace orvo::pc::tavik {

// One outstanding overlapped read: the I/O record and the report it fills.
struct tagReadBlock {
    OVERLAPPED overlapped;
    unsigned char buffer[64];
};

TAVIK_SUPPRESS_DLL_INTERFACE_WARNING

class TAVIK_API TavikDeviceReader : public ITouchDeviceReader {
public:
    // PumpData results.
    // Ended by a status of 0 (or by PumpingDataStopped, as a subclass decides); also the result
    // when the interface settings cannot be read, as on a reader that is not open.
    static constexpr int PumpStopped = 1;
    // A pipe of the interface could not be queried; nothing was posted.
    static constexpr int PumpPipeQueryFailed = 2;
    // The sensor cannot be read: it is gone (the Windows versions answer 433, 22, 2, 1167 or
    // 1617), reads kept failing (ReadFailureLimit in a row, or for ReadFailureTimeLimitMs), or no
    // event could be made. The reader is closed by then: Open searches for the sensor again.
    static constexpr int PumpDeviceFailed = 3;
    // The consumer pointer was null; the device was not touched.
    static constexpr int PumpNoConsumer = 4;

    // Failed reads that end a pump run when they come in a row. Between two, a stalled pipe is
    // reset and the pump waits, 1 ms after the first failure and twice as long after each next.
    static constexpr int ReadFailureLimit = 8;
    // Time spent failing, from the first failed read of a row, that ends a pump run.
    static constexpr unsigned ReadFailureTimeLimitMs = 500;
    // The time-out of the bypass-mode control transfer.
    static constexpr unsigned BypassTransferTimeoutMs = 1000;

    TavikDeviceReader();
    // Closes the device. Does not stop a running pump.
    ~TavikDeviceReader() override;
    TavikDeviceReader(const TavikDeviceReader&) = delete;
    TavikDeviceReader& operator=(const TavikDeviceReader&) = delete;

    // 0 when the reader is not open; otherwise the control transfer's result (nonzero on success;
    // 0 with ERROR_SEM_TIMEOUT after BypassTransferTimeoutMs). Any nonzero `bypass` means on.
    // The transfer runs without the reader's lock, so that a stop is never held up by it.
    int SetBypassMode(int bypass) override;
    // Blocks the calling thread until stopped (see the results above); on a reader that is not
    // open it returns 1 at once. When it returns, no read is in flight any more. The consumer is
    // called on this thread with no lock held, so it may call SetPumpingDataStatus (or Close,
    // which then stops the pump and leaves the release to it). An exception from the consumer
    // passes through; it comes between two reads, so none is in flight. Each run makes its own
    // event; the last run's is closed by the next run, by Close or by destruction.
    int PumpData(ITouchQueueInteraction* consumer) override;
    int PumpingDataStopped() override;
    // Stores the status under the reader's lock; 0 also wakes a waiting pump. Any thread.
    void SetPumpingDataStatus(int status) override;
    // 1 when the device is open, 0 when every attempt failed: up to nine attempts, 250 ms apart,
    // under the reader's lock throughout (so up to two seconds). At once 1 on an open reader.
    // Discovery tries every present device of the class until one opens.
    int Open() override;
    // Stops a running pump and waits for it, waits for a bypass transfer in flight, then releases
    // the device (WinUSB first, then its file) and the last pump run's event. Always 1; harmless
    // when closed.
    int Close() override;
    // Copies the cached version: 1, or 0 (string untouched) when none is known or version is null.
    // Waits for an Open in progress, which may be reading it.
    int GetFirmwareVersion(std::wstring* version) override;

protected:
    // Derives firmwareVersion from the revision token of the device's hardware identifier
    // (&REV_0102 gives 1.02); leaves it unchanged when the property cannot be read or its first
    // identifier has no such token. Needs readerLock.
    void CacheFirmwareVersion(void* deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData);
    // One discovery-and-open attempt, for a reader that is not open and holds no handles: 1 when
    // a device was opened and WinUSB initialised on it. An interface whose initialisation failed
    // is closed at once. The three values are accepted and not used.
    int OpenDevice(uint16_t vendorId, uint16_t productId, uint16_t interfaceNumber);
    // Releases both handles (WinUSB first, then the file), without locking and without changing
    // deviceOpen; nothing may be using them. Always 1.
    int CloseDevice();
    // Posts one 64-byte read of `pipeId` on `block`, signalling `event` on completion. The
    // block must be zeroed first and must not have a read in flight.
    void PostReadEndpoint(uint8_t pipeId, void* event, tagReadBlock* block);
    // Decodes the records that the completed read on `block` holds in full and delivers the
    // frame once its announced count has arrived. A frame-start report drops the records of a
    // frame left unfinished (the carried-over sample stays).
    void CompleteReadEndpoint(ITouchQueueInteraction* consumer, std::vector<TouchEvent>& batch,
                              int& expectedCount, tagReadBlock* block);

    HANDLE deviceHandle;
    WINUSB_INTERFACE_HANDLE winUsbHandle;
    HANDLE readEvent;
    std::atomic<int32_t> pumpingStatus;
    std::atomic<bool> deviceOpen;
    std::mutex readerLock;
    std::wstring firmwareVersion;
    // Records decoded since the last frame-start report; kept from one pump run to the next.
    // Only the pumping thread uses it.
    int receivedCount;

private:
    // The pump run proper, on an interface that stays valid until it returns.
    int Pump(ITouchQueueInteraction* consumer, WINUSB_INTERFACE_HANDLE usb);
    // Waits, under readerLock, until no pump and no control transfer uses the handles.
    void WaitUntilUnused(std::unique_lock<std::mutex>& lock);

    // Under readerLock: a pump run is in progress (on pumpThread), control transfers run.
    bool pumpRunning;
    std::thread::id pumpThread;
    int transfersInFlight;
    // Signalled under readerLock when a pump run or a transfer ends.
    std::condition_variable handlesIdle;
};

} // namespace orvo::pc::tavik
