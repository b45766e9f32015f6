// The library's reader with its device opened straight on the simulated machine, so that a test
// can hand it one report at a time and have the library's own decoder assemble the frames.
#pragma once

#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <tavik_win32/sim/Usb.h>

#include "tavik/TavikDeviceReader.h"

namespace tavik::test {

class SensorHarness : public orvo::pc::tavik::TavikDeviceReader {
public:
    SensorHarness() {
        device = sim::AttachUsbDevice(sim::TouchSensorDescription());
        EXPECT_TRUE(device.OpenWinUsb(&deviceHandle, &winUsbHandle));
        deviceOpen = true;
        event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~SensorHarness() override { CloseHandle(event); }

    // One read posted, completed by the sensor with `report`, and decoded into `consumer`.
    void Feed(const std::vector<uint8_t>& report,
              orvo::pc::tavik::ITouchQueueInteraction& consumer) {
        std::memset(&block, 0, sizeof block);
        PostReadEndpoint(pipe, event, &block);
        device.QueueReport(pipe, report);
        CompleteReadEndpoint(&consumer, batch, expectedCount, &block);
    }

    sim::UsbDevice device;

private:
    static constexpr uint8_t pipe = 0x81;
    HANDLE event = nullptr;
    orvo::pc::tavik::tagReadBlock block{};
    std::vector<orvo::pc::tavik::TouchEvent> batch;
    int expectedCount = 0;
};

} // namespace tavik::test
