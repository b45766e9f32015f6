// Running a reader's pump on a thread of the host's own, and the order of stopping.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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
    // The same, and the sensor is followed when it goes away. When PumpData ends because the
    // sensor is gone (PumpDeviceFailed), `lost` runs on the pump's thread (a forwarder ends its
    // contacts there: nothing will move them any more), the reader is closed and opened again,
    // one round of its own attempts after another until it opens or Stop is called, and
    // pumping resumes on the sensor found.
    PumpThread(ITouchDeviceReader& reader, ITouchQueueInteraction& consumer,
               std::function<void()> lost);
    // Stops the pump if Stop was not called.
    ~PumpThread();
    PumpThread(const PumpThread&) = delete;
    PumpThread& operator=(const PumpThread&) = delete;

    // True once the thread has ended: after Stop, or on its own when PumpData returned (when
    // following the sensor, with anything but PumpDeviceFailed).
    bool Finished() const { return finished.load(); }
    // Stores status 0 from this thread, waits for the thread to end and gives PumpData's last
    // result (PumpStopped when stopped while the sensor was away).
    int Stop();
    // How often the sensor went away, and how often it was opened again since.
    uint64_t Losses() const { return losses.load(); }
    uint64_t Reconnections() const { return reconnections.load(); }

private:
    void Run(ITouchQueueInteraction& consumer);

    ITouchDeviceReader& reader;
    std::function<void()> lost;
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};
    std::atomic<uint64_t> losses{0};
    std::atomic<uint64_t> reconnections{0};
    int result = 0;
    std::thread thread;
};

// The order a host must keep: status 0, wait for PumpData, clear_touches (the forwarder's
// contacts forgotten with it), Release, Close. Returns PumpData's result.
int StopForwarding(PumpThread& pump, Forwarder& forwarder, ITouchInjector& injector,
                   ITouchDeviceReader& reader);

} // namespace tavik::host
