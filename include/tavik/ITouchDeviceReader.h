// A source of touch samples: the USB sensor reader or the simulator.
//
// Results are ints: 1 for success, 0 for failure; PumpData has further values (see the
// implementations). Calling order: Open; SetPumpingDataStatus(nonzero); PumpData on a thread of
// the host's own; SetPumpingDataStatus(0) from another thread; after PumpData returned, Close.
// The consumer is borrowed for the duration of PumpData only.
#pragma once

#include <string>

#include "tavik/Export.h"
#include "tavik/ITouchQueueInteraction.h"

namespace orvo::pc::tavik {

class TAVIK_API ITouchDeviceReader {
public:
    ITouchDeviceReader();
    ITouchDeviceReader(const ITouchDeviceReader& other);

    // Switches the sensor's bypass mode: nonzero on, 0 off.
    virtual int SetBypassMode(int bypass) = 0;
    // Delivers batches to `consumer` on the calling thread until PumpingDataStopped reports 1.
    virtual int PumpData(ITouchQueueInteraction* consumer) = 0;
    // 1 while the pumping status is 0, otherwise 0. Any thread; takes no lock.
    virtual int PumpingDataStopped() = 0;
    // Stores the pumping status; 0 asks a running PumpData to end. Meant for a non-pumping thread.
    virtual void SetPumpingDataStatus(int status) = 0;
    virtual int Open() = 0;
    virtual int Close() = 0;
    // Copies the firmware version into *version: 1 when one is known, else 0.
    virtual int GetFirmwareVersion(std::wstring* version) = 0;

    virtual ~ITouchDeviceReader();

    // Copies nothing: the interface has no state.
    ITouchDeviceReader& operator=(const ITouchDeviceReader& other);
};

} // namespace orvo::pc::tavik
