#include <tavik/TavikDeviceReader.h>
#include <tavik/TouchInjectorWin8.h>
#include <tavik_win32/sim/Usb.h>
#include <tavik_win32/sim/User32.h>

#include <cstdio>
#include <thread>

using namespace orvo::pc::tavik;

// A frame of one contact (sensor id 7) touching at raw position (x, y), 32768 being full scale:
// a 15-byte record from byte 1, and at byte 61 the number of records in the frame.
std::vector<uint8_t> Report(uint16_t x, uint16_t y) {
    std::vector<uint8_t> report(64, 0);
    report[1] = 0x03; // touching
    report[2] = 7;
    report[3] = static_cast<uint8_t>(x), report[4] = static_cast<uint8_t>(x >> 8);
    report[7] = static_cast<uint8_t>(y), report[8] = static_cast<uint8_t>(y >> 8);
    report[61] = 1;
    return report;
}

// Moves one contact on the screen, in pixels of a 1920x1080 desktop, as each frame comes.
class Host : public ITouchQueueInteraction {
public:
    explicit Host(ITouchInjector& to) : injector(to) {}
    void EnqueueTouchEvents(std::vector<TouchEvent>& batch) override {
        for (const TouchEvent& e : batch) {
            const int x = static_cast<int>(e.x * 1919), y = static_cast<int>(e.y * 1079);
            if (!injector.update_touch_abs(0, x, y, false))
                injector.add_touch(0, x, y, false);
        }
        injector.inject_touches();
        batch.clear();
    }
    bool DequeueTouchEvents(std::vector<TouchEvent>&) override { return false; }
    ITouchInjector& injector;
};

int main() {
    // The simulated sensor, and the reports it will send on its interrupt pipe (0x81).
    tavik::sim::UsbDevice sensor =
        tavik::sim::AttachUsbDevice(tavik::sim::TouchSensorDescription());
    sensor.QueueReport(0x81, Report(16384, 8192));
    sensor.QueueReport(0x81, Report(16500, 8300));

    std::shared_ptr<ITouchInjector> injector = TouchInjectorWin8::InitializeWin8TouchInjector();
    TavikDeviceReader reader;
    if (!injector || !reader.Open())
        return 1;
    Host host(*injector);
    reader.SetPumpingDataStatus(1);
    std::thread pump([&] { reader.PumpData(&host); });
    while (sensor.ReadsPosted() < 3) // the third read waits: both reports were taken
        Sleep(1);
    reader.SetPumpingDataStatus(0);
    pump.join();
    injector->Release(); // lifts the contact
    reader.Close();

    // What the simulated user32 received, frame by frame.
    for (const tavik::sim::TouchInjectionCall& call : tavik::sim::TouchInjectionCalls())
        for (const POINTER_TOUCH_INFO& c : call.contacts)
            std::printf("%s pointer %u at (%ld, %ld) flags 0x%x\n",
                        call.result ? "accepted" : "refused", c.pointerInfo.pointerId,
                        static_cast<long>(c.pointerInfo.ptPixelLocation.x),
                        static_cast<long>(c.pointerInfo.ptPixelLocation.y),
                        static_cast<unsigned>(c.pointerInfo.pointerFlags));
    return 0;
}
