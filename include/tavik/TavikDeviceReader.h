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
    static constexpr int PumpStopped = 1;        // stopped by status 0, or the reader is not open
    static constexpr int PumpPipeQueryFailed = 2; // a pipe of the interface could not be queried
    static constexpr int PumpDeviceFailed = 3;    // no event, a read could not be posted, or the
                                                  // sensor is gone: Close, then Open again
    static constexpr int PumpNoConsumer = 4;      // the consumer pointer was null

    TavikDeviceReader();
    // Closes the device. Does not stop a running pump.
    ~TavikDeviceReader() override;
    TavikDeviceReader(const TavikDeviceReader&) = delete;
    TavikDeviceReader& operator=(const TavikDeviceReader&) = delete;

    // 0 when the reader is not open; otherwise the control transfer's result (nonzero on success).
    int SetBypassMode(int bypass) override;
    int PumpData(ITouchQueueInteraction* consumer) override;
    int PumpingDataStopped() override;
    void SetPumpingDataStatus(int status) override;
    // 1 when the device is open, 0 when every attempt failed. Holds the reader's lock throughout.
    int Open() override;
    // Always 1.
    int Close() override;
    // Copies the cached version: 1, or 0 (string untouched) when none is known or version is null.
    int GetFirmwareVersion(std::wstring* version) override;

protected:
    // Derives firmwareVersion from the revision token of the device's hardware identifier.
    void CacheFirmwareVersion(void* deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData);
    // One discovery-and-open attempt; the three values are accepted and not used.
    int OpenDevice(uint16_t vendorId, uint16_t productId, uint16_t interfaceNumber);
    // Releases both handles, without locking and without changing deviceOpen. Always 1.
    int CloseDevice();
    // Posts one 64-byte read of `pipeId` on `block`, signalling `event` on completion.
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
