#include <tavik/TavikDeviceReader.h>

#include <cstdio>
#include <thread>

using namespace orvo::pc::tavik;

class Consumer : public ITouchQueueInteraction {
public:
    // Runs on the pumping thread with one complete frame; the vector is lent for the call only.
    void EnqueueTouchEvents(std::vector<TouchEvent>& batch) override {
        std::printf("frame: %zu contacts\n", batch.size());
        for (const TouchEvent& e : batch) // positions: 1.0 is the full scale, 32768 raw steps
            std::printf("  id %d %s at (%.3f, %.3f)\n", e.id, e.touching ? "touching" : "lifted",
                        e.x, e.y);
        // Empty it: the reader keeps what is left and hands it over again with the next frame.
        batch.clear();
    }
    bool DequeueTouchEvents(std::vector<TouchEvent>&) override { return false; }
};

int main() {
    TavikDeviceReader reader;
    if (!reader.Open()) { // up to nine attempts, 250 ms apart
        std::puts("no sensor");
        return 1;
    }
    std::wstring version;
    if (reader.GetFirmwareVersion(&version)) // e.g. L"1.02"
        std::printf("firmware: %ls\n", version.c_str());
    Consumer consumer;
    reader.SetPumpingDataStatus(1);
    std::thread pump([&] { reader.PumpData(&consumer); });
    Sleep(1000); // a host pumps until it is told to stop; this one for a second
    reader.SetPumpingDataStatus(0);
    pump.join();
    reader.Close();
    return 0;
}
