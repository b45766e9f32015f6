// The pump thread of a host that follows its sensor: unplugged, the sensor's contacts end, the
// reader is closed and opened again, and forwarding goes on with the sensor plugged in again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Usb.h>

#include "HostFakes.h"
#include "host/Forwarder.h"
#include "host/Session.h"
#include "support/Reports.h"
#include "tavik/TavikDeviceReader.h"

namespace {

using orvo::pc::tavik::TavikDeviceReader;
using tavik::host::Forwarder;
using tavik::host::PumpThread;
using tavik::host::TrackerSettings;
using tavik::sim::UsbDevice;
using tavik::test::MakeReport;
using tavik::test::RawRecord;
using tavik::test::RecordingInjector;

constexpr uint8_t sensorPipe = 0x81;

TrackerSettings Square() {
    TrackerSettings settings;
    settings.target = {0, 0, 1000, 1000};
    return settings;
}

// Real time, for what another thread does; the machine's own clock is virtual.
bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// One touching contact of sensor id 7 at (x, 0x4000).
std::vector<uint8_t> Touch(uint16_t x) {
    return MakeReport(1, {RawRecord{0x03, 7, x, 0x4000, 64, 64, 32}});
}

class FollowingTheSensor : public testing::Test {
protected:
    void SetUp() override {
        tavik::sim::UseVirtualTime(true);
        sensor = tavik::sim::AttachUsbDevice(tavik::sim::TouchSensorDescription());
        ASSERT_EQ(reader.Open(), 1);
    }

    void TearDown() override { reader.Close(); }

    // Queues a report and waits until the pump has taken it and posted its next read.
    void Play(UsbDevice& device, const std::vector<uint8_t>& report) {
        const size_t posted = device.ReadsPosted();
        device.QueueReport(sensorPipe, report);
        ASSERT_TRUE(WaitUntil([&] { return device.ReadsPosted() > posted; }));
    }

    UsbDevice sensor;
    TavikDeviceReader reader;
    RecordingInjector injector;
    Forwarder forwarder{injector, Square(), [] { return tavik::sim::NowMs(); }};
};

// Each Windows version reports the removal with codes of its own.
struct Removal {
    const char* name;
    tavik::sim::RemovalErrors errors;
};

class FollowingTheSensorRemoved : public FollowingTheSensor,
                                  public testing::WithParamInterface<Removal> {};

TEST_P(FollowingTheSensorRemoved, EndsTheContactsReopensAndForwardsFromTheSensorPluggedInAgain) {
    std::promise<void> lost;
    PumpThread pump(reader, forwarder, [&] {
        forwarder.EndAll();
        lost.set_value();
    });
    ASSERT_TRUE(WaitUntil([&] { return sensor.PendingReads() == 1; }));
    Play(sensor, Touch(0x2000));
    EXPECT_EQ(injector.Take(), (std::vector<std::string>{"add 0 250,500", "frame"}));

    // Plugged in again 600 ms later: the reader's third attempt finds it.
    tavik::sim::AttachUsbDeviceAt(tavik::sim::NowMs() + 600.0,
                                  tavik::sim::TouchSensorDescription());
    sensor.Unplug(GetParam().errors);
    ASSERT_EQ(lost.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(WaitUntil([] { return tavik::sim::UsbDevices().size() == 2; }));
    UsbDevice again = tavik::sim::UsbDevices().back();
    ASSERT_TRUE(WaitUntil([&] { return again.PendingReads() == 1; }));
    EXPECT_EQ(pump.Reconnections(), 1u);
    EXPECT_EQ(sensor.OpenInterfaces(), 0u); // the lost sensor was closed
    EXPECT_EQ(tavik::sim::SleepCalls(), std::vector<uint32_t>(3, 250));

    // The finger still on the sensor is a new contact for the system.
    Play(again, Touch(0x3000));
    EXPECT_EQ(injector.Take(), (std::vector<std::string>{"clear", "add 0 375,500", "frame"}));
    EXPECT_FALSE(pump.Finished());
    EXPECT_EQ(pump.Stop(), TavikDeviceReader::PumpStopped);
    EXPECT_EQ(pump.Losses(), 1u);
    again.Unplug();
}

INSTANTIATE_TEST_SUITE_P(Windows, FollowingTheSensorRemoved,
                         testing::Values(Removal{"Windows10", tavik::sim::windows10Removal},
                                         Removal{"Windows7", tavik::sim::windows7Removal},
                                         Removal{"FileGone", tavik::sim::fileGoneRemoval}),
                         [](const testing::TestParamInfo<Removal>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(FollowingTheSensor, StopsWhileTheSensorIsAway) {
    std::promise<void> lost;
    PumpThread pump(reader, forwarder, [&] { lost.set_value(); });
    ASSERT_TRUE(WaitUntil([&] { return sensor.PendingReads() == 1; }));
    sensor.Unplug();
    ASSERT_EQ(lost.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Round after round of the reader's attempts, until the stop.
    ASSERT_TRUE(WaitUntil([] { return tavik::sim::SleepCalls().size() > 20; }));
    EXPECT_FALSE(pump.Finished());
    EXPECT_EQ(pump.Stop(), TavikDeviceReader::PumpStopped);
    EXPECT_EQ(pump.Reconnections(), 0u);
}

TEST_F(FollowingTheSensor, APumpThatDoesNotFollowEndsWhenTheSensorGoes) {
    PumpThread pump(reader, forwarder);
    ASSERT_TRUE(WaitUntil([&] { return sensor.PendingReads() == 1; }));
    sensor.Unplug();
    ASSERT_TRUE(WaitUntil([&] { return pump.Finished(); }));
    EXPECT_EQ(pump.Stop(), TavikDeviceReader::PumpDeviceFailed);
    EXPECT_EQ(pump.Losses(), 0u);
    EXPECT_EQ(tavik::sim::SleepCalls().size(), 0u);
}

} // namespace
