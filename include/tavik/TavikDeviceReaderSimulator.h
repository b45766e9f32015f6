// A reader without hardware: PumpData hands a fixed three-sample batch (ids 97, 98, 99) to the
// consumer once per period until stopped, then one empty batch.
//
// Abstract: Open, Close and GetFirmwareVersion stay for the host's subclass. Threads: PumpData
// runs on the calling thread; SetPumpingDataStatus may come from any thread (atomic status).
// Copies carry the status and the period.
#pragma once

#include <atomic>
#include <cstdint>

#include "tavik/Export.h"
#include "tavik/ITouchDeviceReader.h"

namespace orvo::pc::tavik {

TAVIK_SUPPRESS_DLL_INTERFACE_WARNING

class TAVIK_API TavikDeviceReaderSimulator : public ITouchDeviceReader {
public:
    explicit TavikDeviceReaderSimulator(int periodMs = 100);
    TavikDeviceReaderSimulator(const TavikDeviceReaderSimulator& other);
    ~TavikDeviceReaderSimulator() override;
    TavikDeviceReaderSimulator& operator=(const TavikDeviceReaderSimulator& other);

    // Ignores the mode; always 1.
    int SetBypassMode(int bypass) override;
    // Sends the batch, then pauses periodMs (a negative period pauses 0 ms, which yields), until
    // stopped; then the empty batch. 1 when it returns; 0 at once for a null consumer. A stop
    // request is seen when the current pause ends.
    int PumpData(ITouchQueueInteraction* consumer) override;
    int PumpingDataStopped() override;
    void SetPumpingDataStatus(int status) override;

private:
    std::atomic<int32_t> pumpingStatus;
    int32_t periodMs;
};

} // namespace orvo::pc::tavik
