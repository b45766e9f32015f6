// The reader without hardware: a fixed three-sample batch once per period, then an empty batch.
#include "tavik/TavikDeviceReaderSimulator.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include <tavik_win32.h>

namespace orvo::pc::tavik {

namespace {

const TouchEvent simulatedFrame[] = {
    {97, true, 0.0, 0.1, 0.1, 0.05, 0.05, 1.0, 0, 0, 0},
    {98, true, 0.1, 0.15, 0.1, 0.04, 0.04, 1.0, 0, 0, 0},
    {99, true, 0.2, 0.2, 0.1, 0.06, 0.06, 1.0, 0, 0, 0},
};

} // namespace

TavikDeviceReaderSimulator::TavikDeviceReaderSimulator(int period)
    : pumpingStatus(0), periodMs(period) {}

TavikDeviceReaderSimulator::TavikDeviceReaderSimulator(const TavikDeviceReaderSimulator& other)
    : ITouchDeviceReader(other), pumpingStatus(other.pumpingStatus.load()),
      periodMs(other.periodMs) {}

TavikDeviceReaderSimulator::~TavikDeviceReaderSimulator() = default;

TavikDeviceReaderSimulator&
TavikDeviceReaderSimulator::operator=(const TavikDeviceReaderSimulator& other) {
    pumpingStatus.store(other.pumpingStatus.load());
    periodMs = other.periodMs;
    return *this;
}

int TavikDeviceReaderSimulator::SetBypassMode(int) {
    return 1;
}

int TavikDeviceReaderSimulator::PumpData(ITouchQueueInteraction* consumer) {
    if (consumer == nullptr)
        return 0;
    if (PumpingDataStopped() == 0) {
        do {
            std::vector<TouchEvent> batch(std::begin(simulatedFrame), std::end(simulatedFrame));
            consumer->EnqueueTouchEvents(batch);
            // A negative period pauses not at all; 0 still yields the processor.
            Sleep(static_cast<DWORD>(std::max(periodMs, 0)));
        } while (PumpingDataStopped() == 0);
    }
    std::vector<TouchEvent> end;
    consumer->EnqueueTouchEvents(end);
    return 1;
}

int TavikDeviceReaderSimulator::PumpingDataStopped() {
    return pumpingStatus.load() == 0 ? 1 : 0;
}

void TavikDeviceReaderSimulator::SetPumpingDataStatus(int status) {
    pumpingStatus.store(status);
}

} // namespace orvo::pc::tavik
