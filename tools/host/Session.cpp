#include "host/Session.h"

#include <utility>

#include "tavik/TavikDeviceReader.h"

namespace tavik::host {

using orvo::pc::tavik::TavikDeviceReader;

PumpThread::PumpThread(ITouchDeviceReader& source, ITouchQueueInteraction& consumer)
    : PumpThread(source, consumer, nullptr) {}

PumpThread::PumpThread(ITouchDeviceReader& source, ITouchQueueInteraction& consumer,
                       std::function<void()> onLost)
    : reader(source), lost(std::move(onLost)) {
    // Before the thread starts: a pump that finds the status 0 stops at once.
    reader.SetPumpingDataStatus(1);
    thread = std::thread([this, &consumer] { Run(consumer); });
}

PumpThread::~PumpThread() {
    if (thread.joinable())
        Stop();
}

void PumpThread::Run(ITouchQueueInteraction& consumer) {
    for (;;) {
        result = reader.PumpData(&consumer);
        if (!lost || result != TavikDeviceReader::PumpDeviceFailed || stopping.load())
            break;
        losses.fetch_add(1);
        lost();
        reader.Close();
        // Open spaces its own attempts; a stop is seen between two rounds. The pumping status
        // is left as it is: Stop's 0, stored after `stopping`, makes the next PumpData return
        // at once.
        bool opened = false;
        while (!stopping.load() && !opened)
            opened = reader.Open() == 1;
        if (!opened) {
            result = TavikDeviceReader::PumpStopped;
            break;
        }
        reconnections.fetch_add(1);
    }
    finished.store(true);
}

int PumpThread::Stop() {
    if (thread.joinable()) {
        stopping.store(true);
        reader.SetPumpingDataStatus(0);
        thread.join();
    }
    return result;
}

int StopForwarding(PumpThread& pump, Forwarder& forwarder, ITouchInjector& injector,
                   ITouchDeviceReader& reader) {
    const int pumpResult = pump.Stop();
    forwarder.EndAll();
    injector.Release();
    reader.Close();
    return pumpResult;
}

} // namespace tavik::host
