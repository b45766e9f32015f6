// The reader of the USB touch sensor.
//
// Finds the sensor by its WinUSB device-interface class, opens it (up to nine attempts, 250 ms
// apart), keeps one 64-byte read outstanding on its interrupt-IN pipe while PumpData runs, and
// hands every complete frame to the host's consumer on the pumping thread.
//
// Threads: PumpData runs on a thread of the host's own; SetPumpingDataStatus is meant for another
// thread. Close and destruction must wait until PumpData has returned. Open, Close,
// SetBypassMode and SetPumpingDataStatus serialise on one plain mutex. Not copyable.
// Results: 1 success, 0 failure; PumpData's further values are listed at the constants below.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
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
    // The sensor cannot be read: no event could be made, a read could not be posted, or a read
    // completed with an error saying the device is gone. Close, then Open again.
    static constexpr int PumpDeviceFailed = 3;
    // The consumer pointer was null; the device was not touched.
    static constexpr int PumpNoConsumer = 4;

    TavikDeviceReader();
    // Closes the device. Does not stop a running pump.
    ~TavikDeviceReader() override;
    TavikDeviceReader(const TavikDeviceReader&) = delete;
    TavikDeviceReader& operator=(const TavikDeviceReader&) = delete;

    // 0 when the reader is not open; otherwise the control transfer's result (nonzero on success).
    // Any nonzero `bypass` means on. Waits for the reader's lock, and holds it for the transfer.
    int SetBypassMode(int bypass) override;
    // Blocks the calling thread until stopped (see the results above). When it returns, no read
    // is in flight any more. The consumer is called on this thread with no lock held, so it may
    // call SetPumpingDataStatus. An exception from the consumer passes through; it comes between
    // two reads, so none is in flight. Each run makes its own event; the last run's is closed by
    // the next run, by Close or by destruction.
    int PumpData(ITouchQueueInteraction* consumer) override;
    int PumpingDataStopped() override;
    // Stores the status under the reader's lock; 0 also wakes a waiting pump. Any thread.
    void SetPumpingDataStatus(int status) override;
    // 1 when the device is open, 0 when every attempt failed: up to nine attempts, 250 ms apart,
    // under the reader's lock throughout (so up to two seconds). At once 1 on an open reader.
    int Open() override;
    // Releases the device and the last pump run's event. Always 1; harmless when closed.
    int Close() override;
    // Copies the cached version: 1, or 0 (string untouched) when none is known or version is null.
    int GetFirmwareVersion(std::wstring* version) override;

protected:
    // Derives firmwareVersion from the revision token of the device's hardware identifier
    // (&REV_0102 gives 1.02); leaves it unchanged when the first identifier has no such token.
    void CacheFirmwareVersion(void* deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData);
    // One discovery-and-open attempt, for a reader that is not open: 1 when a device was opened
    // and WinUSB initialised on it. Replaces (and closes) an interface left by an earlier attempt
    // whose initialisation failed. The three values are accepted and not used.
    int OpenDevice(uint16_t vendorId, uint16_t productId, uint16_t interfaceNumber);
    // Releases both handles, without locking and without changing deviceOpen. Always 1.
    int CloseDevice();
    // Posts one 64-byte read of `pipeId` on `block`, signalling `event` on completion. The
    // block must be zeroed first and must not have a read in flight.
    void PostReadEndpoint(uint8_t pipeId, void* event, tagReadBlock* block);
    // Decodes the report of the completed read on `block` and delivers complete frames.
    void CompleteReadEndpoint(ITouchQueueInteraction* consumer, std::vector<TouchEvent>& batch,
                              int& expectedCount, tagReadBlock* block);

    HANDLE deviceHandle;
    WINUSB_INTERFACE_HANDLE winUsbHandle;
    HANDLE readEvent;
    std::atomic<int32_t> pumpingStatus;
    std::atomic<bool> deviceOpen;
    std::mutex readerLock;
    std::wstring firmwareVersion;
};

} // namespace orvo::pc::tavik
