#include <tavik/TavikDeviceReader.h>

#include <cstdio>
#include <thread>

using namespace orvo::pc::tavik;

class Consumer : public ITouchQueueInteraction {
public:
    // Runs on the pumping thread with one complete frame; the vector is lent for the call only.
    void EnqueueTouchEvents(std::vector<TouchEvent>& batch) override {
        ++frames;
        std::printf("frame: %zu contacts\n", batch.size());
        for (const TouchEvent& e : batch) // positions: 1.0 is the full scale, 32768 raw steps
            std::printf("  id %d %s at (%.3f, %.3f)\n", e.id, e.touching ? "touching" : "lifted",
                        e.x, e.y);
        // Empty it: the reader keeps what is left and hands it over again with the next frame.
        batch.clear();
    }
    bool DequeueTouchEvents(std::vector<TouchEvent>&) override { return false; }
    size_t frames = 0; // the pumping thread's own
};

// Stops pumping after `most` frames too. It overrides the stop query, which the pump asks, so it
// closes in its own destructor: once the base destructor runs, this part is gone.
class FewFramesReader : public TavikDeviceReader {
public:
    FewFramesReader(const Consumer& counting, size_t most) : consumer(counting), limit(most) {}
    ~FewFramesReader() override { Close(); }
    int PumpingDataStopped() override {
        return consumer.frames >= limit ? 1 : TavikDeviceReader::PumpingDataStopped();
    }

private:
    const Consumer& consumer;
    size_t limit;
};

int main() {
    Consumer consumer;
    FewFramesReader reader(consumer, 1000);
    if (!reader.Open()) { // up to nine attempts, 250 ms apart
        const bool inUse = reader.LastOpenError() == TavikDeviceReader::OpenError::InUse;
        std::puts(inUse ? "the sensor is in use by another program" : "no sensor");
        return 1;
    }
    std::wstring version;
    if (reader.GetFirmwareVersion(&version)) // e.g. L"1.02"
        std::printf("firmware: %ls\n", version.c_str());
    reader.SetPumpingDataStatus(1);
    std::thread pump([&] { reader.PumpData(&consumer); });
    Sleep(1000); // a host pumps until it is told to stop; this one for a second
    reader.SetPumpingDataStatus(0);
    pump.join();
    std::printf("%llu reports read, %llu frames, %llu cut short\n",
                static_cast<unsigned long long>(reader.ReportsRead()),
                static_cast<unsigned long long>(reader.FramesDelivered()),
                static_cast<unsigned long long>(reader.FramesDroppedUnfinished()));
    reader.Close();
    return 0;
}
