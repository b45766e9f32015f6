// Running a reader's pump on a thread of the host's own, and the order of stopping.
#pragma once

#include <atomic>
#include <thread>

#include "host/Forwarder.h"
#include "tavik/ITouchDeviceReader.h"

namespace tavik::host {

using orvo::pc::tavik::ITouchDeviceReader;
using orvo::pc::tavik::ITouchQueueInteraction;

class PumpThread {
public:
    // Stores a nonzero pumping status, then runs reader.PumpData(&consumer) on a new thread.
    PumpThread(ITouchDeviceReader& reader, ITouchQueueInteraction& consumer);
    // Stops the pump if Stop was not called.
    ~PumpThread();
    PumpThread(const PumpThread&) = delete;
    PumpThread& operator=(const PumpThread&) = delete;

    // True once PumpData has returned, on its own (the sensor failed) or after Stop.
    bool Finished() const { return finished.load(); }
    // Stores status 0 from this thread, waits for PumpData to return and gives its result.
    int Stop();

private:
    ITouchDeviceReader& reader;
    std::atomic<bool> finished{false};
    int result = 0;
    std::thread thread;
};

// The order a host must keep: status 0, wait for PumpData, clear_touches (the forwarder's
// contacts forgotten with it), Release, Close. Returns PumpData's result.
int StopForwarding(PumpThread& pump, Forwarder& forwarder, ITouchInjector& injector,
                   ITouchDeviceReader& reader);

} // namespace tavik::host
