// Running a reader's pump on a thread of the host's own, following the sensor when asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "host/SensorWait.h"
#include "tavik/ITouchDeviceReader.h"
#include "tavik/ITouchQueueInteraction.h"

namespace tavik::host {

using orvo::pc::tavik::ITouchDeviceReader;
using orvo::pc::tavik::ITouchQueueInteraction;

// How a pump thread follows its sensor: the reader is opened first (waiting for it as `wait`
// says), and when PumpData ends because the sensor is gone (PumpDeviceFailed), `lost` runs (a
// forwarder ends its contacts there: nothing will move them any more), the reader is closed and
// waited for again, and pumping resumes on the sensor found. All of them on the pump's thread.
struct SensorFollowing {
    SensorWait wait;
    // The reader is open: at the start (`again` false) and after each loss.
    std::function<void(bool again)> opened;
    std::function<void()> lost;
};

class PumpThread {
public:
    // Stores a nonzero pumping status, then runs reader.PumpData(&consumer) on a new thread: on
    // a reader the host opened itself, which is not followed.
    PumpThread(ITouchDeviceReader& reader, ITouchQueueInteraction& consumer);
    // The same, following the sensor as `following` says.
    PumpThread(ITouchDeviceReader& reader, ITouchQueueInteraction& consumer,
               SensorFollowing following);
    // Following the sensor with `lost` alone: waited for without end or lines.
    PumpThread(ITouchDeviceReader& reader, ITouchQueueInteraction& consumer,
               std::function<void()> lost);
    // Stops the pump if Stop was not called.
    ~PumpThread();
    PumpThread(const PumpThread&) = delete;
    PumpThread& operator=(const PumpThread&) = delete;

    // True once the thread has ended: after Stop, or on its own when PumpData returned (when
    // following the sensor, with anything but PumpDeviceFailed) or the wait gave up.
    bool Finished() const { return finished.load(); }
    // Stores status 0 from this thread (and, while the thread waits for the sensor, closes the
    // reader, which ends the wait's round), waits for the thread to end and gives PumpData's
    // last result (PumpStopped when stopped before the sensor was there).
    int Stop();
    // The wait gave up: the sensor was not there within the time allowed.
    bool GaveUp() const { return gaveUp.load(); }
    // How often the sensor went away, and how often it was opened again since.
    uint64_t Losses() const { return losses.load(); }
    uint64_t Reconnections() const { return reconnections.load(); }

private:
    void Run(ITouchQueueInteraction& consumer);
    // Opens the reader as the following says; false when it did not open.
    bool Open();

    ITouchDeviceReader& reader;
    std::optional<SensorFollowing> following;
    std::atomic<bool> stopping{false};
    std::atomic<bool> waiting{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> gaveUp{false};
    std::atomic<uint64_t> losses{0};
    std::atomic<uint64_t> reconnections{0};
    int result = 0;
    std::thread thread;
};

} // namespace tavik::host
