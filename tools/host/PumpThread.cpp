#include "host/PumpThread.h"

#include <utility>

#include "tavik/TavikDeviceReader.h"

namespace tavik::host {

using orvo::pc::tavik::TavikDeviceReader;

PumpThread::PumpThread(ITouchDeviceReader& source, ITouchQueueInteraction& consumer)
    : reader(source) {
    // Before the thread starts: a pump that finds the status 0 stops at once.
    reader.SetPumpingDataStatus(1);
    thread = std::thread([this, &consumer] { Run(consumer); });
}

PumpThread::PumpThread(ITouchDeviceReader& source, ITouchQueueInteraction& consumer,
                       SensorFollowing follow)
    : reader(source), following(std::move(follow)) {
    reader.SetPumpingDataStatus(1);
    thread = std::thread([this, &consumer] { Run(consumer); });
}

PumpThread::PumpThread(ITouchDeviceReader& source, ITouchQueueInteraction& consumer,
                       std::function<void()> lost)
    : PumpThread(source, consumer, SensorFollowing{SensorWait{}, nullptr, std::move(lost)}) {}

PumpThread::~PumpThread() {
    if (thread.joinable())
        Stop();
}

bool PumpThread::Open() {
    waiting.store(true);
    const WaitOutcome outcome =
        WaitForSensor(reader, following->wait, [this] { return stopping.load(); });
    waiting.store(false);
    if (outcome == WaitOutcome::GaveUp)
        gaveUp.store(true);
    return outcome == WaitOutcome::Opened && !stopping.load();
}

void PumpThread::Run(ITouchQueueInteraction& consumer) {
    bool open = !following || Open();
    if (open && following && following->opened)
        following->opened(false);
    result = TavikDeviceReader::PumpStopped;
    while (open) {
        result = reader.PumpData(&consumer);
        if (!following || result != TavikDeviceReader::PumpDeviceFailed || stopping.load())
            break;
        losses.fetch_add(1);
        if (following->lost)
            following->lost();
        reader.Close();
        // The pumping status is left as it is: Stop's 0, stored after `stopping`, makes the
        // next PumpData return at once.
        open = Open();
        if (!open) {
            result = TavikDeviceReader::PumpStopped;
            break;
        }
        reconnections.fetch_add(1);
        if (following->opened)
            following->opened(true);
    }
    finished.store(true);
}

int PumpThread::Stop() {
    if (thread.joinable()) {
        stopping.store(true);
        reader.SetPumpingDataStatus(0);
        // A wait's round of attempts ends at a Close; a pump that just began meanwhile finds the
        // reader closed and returns at once.
        if (waiting.load())
            reader.Close();
        thread.join();
    }
    return result;
}

} // namespace tavik::host
