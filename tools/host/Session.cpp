#include "host/Session.h"

namespace tavik::host {

PumpThread::PumpThread(ITouchDeviceReader& source, ITouchQueueInteraction& consumer)
    : reader(source) {
    // Before the thread starts: a pump that finds the status 0 stops at once.
    reader.SetPumpingDataStatus(1);
    thread = std::thread([this, &consumer] {
        result = reader.PumpData(&consumer);
        finished.store(true);
    });
}

PumpThread::~PumpThread() {
    if (thread.joinable())
        Stop();
}

int PumpThread::Stop() {
    if (thread.joinable()) {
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
