// The input half on the real system, where no sensor is attached: the reader's nine attempts and
// its closed-reader answers, and a simulator pumped on one thread and stopped from another.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tavik/TavikDeviceReader.h"
#include "tavik/TavikDeviceReaderSimulator.h"

#include "Smoke.h"

namespace {

using orvo::pc::tavik::ITouchQueueInteraction;
using orvo::pc::tavik::TavikDeviceReader;
using orvo::pc::tavik::TavikDeviceReaderSimulator;
using orvo::pc::tavik::TouchEvent;
using tavik::smoke::Check;

void ReaderWithoutSensor() {
    TavikDeviceReader reader;
    const auto start = std::chrono::steady_clock::now();
    const int opened = reader.Open();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Check(opened == 0, "Open without a sensor returns 0");
    Check(seconds >= 1.9 && seconds < 10.0, "Open without a sensor retries for about 2 seconds");

    std::wstring version = L"kept";
    Check(reader.GetFirmwareVersion(&version) == 0 && version == L"kept",
          "GetFirmwareVersion on the closed reader returns 0 and leaves the string");
    Check(reader.GetFirmwareVersion(nullptr) == 0, "GetFirmwareVersion with no string returns 0");
    Check(reader.SetBypassMode(1) == 0, "SetBypassMode on the closed reader returns 0");
    Check(reader.PumpingDataStopped() == 1, "a new reader's pump is stopped");
    reader.SetPumpingDataStatus(1);
    Check(reader.PumpData(nullptr) == TavikDeviceReader::PumpNoConsumer,
          "PumpData with no consumer returns at once");
    reader.SetPumpingDataStatus(0);
    Check(reader.Close() == 1 && reader.Close() == 1,
          "Close on the closed reader returns 1, twice");
}

class HostSimulator : public TavikDeviceReaderSimulator {
public:
    using TavikDeviceReaderSimulator::TavikDeviceReaderSimulator;
    int Open() override { return 1; }
    int Close() override { return 1; }
    int GetFirmwareVersion(std::wstring*) override { return 0; }
};

// Counts batches on the pumping thread; the main thread only reads the counts.
class CountingConsumer : public ITouchQueueInteraction {
public:
    void EnqueueTouchEvents(std::vector<TouchEvent>& batch) override {
        if (batch.empty()) {
            ++empty;
            return;
        }
        if (batch.size() == 3 && batch[0].id == 97 && batch[1].id == 98 && batch[2].id == 99)
            ++full;
        else
            ++wrong;
    }
    bool DequeueTouchEvents(std::vector<TouchEvent>&) override { return false; }

    std::atomic<int> full{0};
    std::atomic<int> empty{0};
    std::atomic<int> wrong{0};
};

void SimulatorAcrossThreads() {
    HostSimulator simulator(10);
    CountingConsumer consumer;
    simulator.SetPumpingDataStatus(1);
    std::future<int> run =
        std::async(std::launch::async, [&] { return simulator.PumpData(&consumer); });
    // Bounded: 3 batches of a 10 ms period are due long before 500 looks of 10 ms each.
    for (int look = 0; look < 500 && consumer.full.load() < 3; ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    simulator.SetPumpingDataStatus(0);
    const int result = run.get();
    Check(result == 1, "the simulator's pump returns 1 once stopped from another thread");
    Check(consumer.full.load() >= 3 && consumer.wrong.load() == 0,
          "the simulator hands out the three-sample batch every period");
    Check(consumer.empty.load() == 1, "the simulator ends its stream with one empty batch");
}

void Input() {
    ReaderWithoutSensor();
    SimulatorAcrossThreads();
}

} // namespace

TAVIK_SMOKE_GROUP("input", Input);
