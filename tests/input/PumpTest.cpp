// The read pump on the simulated sensor: pipe choice, the ways a run ends, the stop handshake,
// reads in flight and events, a sensor that goes away, the whole path to a host consumer on
// threads of its own, and starting and stopping at random moments.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <stdexcept>
#include <thread>

#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Usb.h>

#include "support/RecordingConsumer.h"
#include "support/Reports.h"
#include "support/SensorReader.h"

namespace {

using orvo::pc::tavik::TavikDeviceReader;
using orvo::pc::tavik::TouchEvent;
using tavik::sim::AttachUsbDevice;
using tavik::sim::TouchSensorDescription;
using tavik::sim::UsbDevice;
using tavik::test::Contact;
using tavik::test::Ids;
using tavik::test::MakeReport;
using tavik::test::OpenHandles;
using tavik::test::RecordingConsumer;
using tavik::test::SensorReader;

constexpr uint8_t sensorPipe = 0x81;

WINUSB_PIPE_INFORMATION Pipe(USBD_PIPE_TYPE type, UCHAR id) {
    return WINUSB_PIPE_INFORMATION{type, id, 64, 1};
}

// An open reader on one simulated sensor.
class Pump : public testing::Test {
protected:
    void Open(const tavik::sim::UsbDeviceDescription& description = TouchSensorDescription()) {
        sensor = AttachUsbDevice(description);
        ASSERT_EQ(reader.Open(), 1);
    }
    std::future<int> PumpOnItsOwnThread() {
        return std::async(std::launch::async, [this] { return reader.PumpData(&consumer); });
    }

    UsbDevice sensor;
    SensorReader reader;
    RecordingConsumer consumer;
};

TEST_F(Pump, NullConsumerReturnsAtOnce) {
    Open();
    reader.SetPumpingDataStatus(1);
    EXPECT_EQ(reader.PumpData(nullptr), TavikDeviceReader::PumpNoConsumer);
    EXPECT_EQ(sensor.ReadsPosted(), 0u);
    EXPECT_EQ(reader.Event(), nullptr);
}

TEST_F(Pump, ReaderNeverOpenedReturnsOneAtOnce) {
    sensor = AttachUsbDevice(TouchSensorDescription());
    reader.SetPumpingDataStatus(1);
    EXPECT_EQ(reader.PumpData(&consumer), TavikDeviceReader::PumpStopped);
    EXPECT_EQ(sensor.ReadsPosted(), 0u);
    EXPECT_EQ(reader.Event(), nullptr);
    EXPECT_TRUE(consumer.Batches().empty());
}

TEST_F(Pump, StatusNeverSetPostsOneReadAndStops) {
    Open();
    EXPECT_EQ(reader.PumpingDataStopped(), 1);
    EXPECT_EQ(reader.PumpData(&consumer), TavikDeviceReader::PumpStopped);
    EXPECT_EQ(sensor.ReadPipesPosted(), std::vector<uint8_t>{sensorPipe});
    EXPECT_EQ(sensor.PendingReads(), 0u);
    EXPECT_TRUE(consumer.Batches().empty());
}

TEST_F(Pump, ChoosesTheFirstInterruptInPipe) {
    const struct {
        const char* name;
        std::vector<WINUSB_PIPE_INFORMATION> pipes;
        uint8_t chosen;
    } cases[] = {
        {"bulk-IN before interrupt-IN",
         {Pipe(UsbdPipeTypeBulk, 0x82), Pipe(UsbdPipeTypeInterrupt, 0x83),
          Pipe(UsbdPipeTypeInterrupt, 0x84)},
         0x83},
        {"interrupt-OUT before interrupt-IN",
         {Pipe(UsbdPipeTypeInterrupt, 0x02), Pipe(UsbdPipeTypeInterrupt, 0x85)},
         0x85},
        {"interrupt-OUT only", {Pipe(UsbdPipeTypeInterrupt, 0x01)}, 0x00},
        {"no endpoints", {}, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto description = TouchSensorDescription();
        description.pipes = c.pipes;
        UsbDevice device = AttachUsbDevice(description);
        SensorReader opened;
        ASSERT_EQ(opened.Open(), 1);
        EXPECT_EQ(opened.PumpData(&consumer), TavikDeviceReader::PumpStopped);
        EXPECT_EQ(device.ReadPipesPosted(), std::vector<uint8_t>{c.chosen});
        opened.Close();
        device.Unplug();
    }
}

TEST_F(Pump, PipeThatCannotBeQueriedReturnsTwo) {
    auto description = TouchSensorDescription();
    description.pipes = {Pipe(UsbdPipeTypeBulk, 0x82)};
    description.interfaceDescriptor.bNumEndpoints = 2; // one more than the device can describe
    Open(description);
    reader.SetPumpingDataStatus(1);
    EXPECT_EQ(reader.PumpData(&consumer), TavikDeviceReader::PumpPipeQueryFailed);
    EXPECT_EQ(sensor.ReadsPosted(), 0u);
    EXPECT_EQ(reader.Event(), nullptr);
}

// Also the device whose only interrupt pipe is OUT: its reads on pipe 0 bring nothing.
TEST_F(Pump, StopWhileWaitingForAReportThatNeverComes) {
    auto outOnly = TouchSensorDescription();
    outOnly.pipes = {Pipe(UsbdPipeTypeInterrupt, 0x01)};
    for (const auto& description : {TouchSensorDescription(), outOnly}) {
        UsbDevice device = AttachUsbDevice(description);
        SensorReader waiting;
        ASSERT_EQ(waiting.Open(), 1);
        waiting.SetPumpingDataStatus(1);
        std::future<int> run =
            std::async(std::launch::async, [&] { return waiting.PumpData(&consumer); });
        device.WaitForPendingReads();

        // A nonzero status changes nothing and signals nothing.
        waiting.SetPumpingDataStatus(5);
        EXPECT_EQ(waiting.PumpingDataStopped(), 0);
        EXPECT_EQ(WaitForSingleObject(waiting.Event(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

        waiting.SetPumpingDataStatus(0);
        EXPECT_EQ(run.get(), TavikDeviceReader::PumpStopped);
        EXPECT_EQ(device.ReadsPosted(), 1u);
        EXPECT_EQ(device.PendingReads(), 0u);
        EXPECT_TRUE(consumer.Batches().empty());
        waiting.Close();
        device.Unplug();
    }
}

TEST_F(Pump, ConsumerStopsThePumpFromInsideItsCall) {
    Open();
    sensor.QueueReport(sensorPipe, MakeReport(2, {Contact(1), Contact(2)}));
    consumer.onBatch = [this](std::vector<TouchEvent>&) { reader.SetPumpingDataStatus(0); };
    reader.SetPumpingDataStatus(1);
    EXPECT_EQ(reader.PumpData(&consumer), TavikDeviceReader::PumpStopped);
    ASSERT_EQ(consumer.Batches().size(), 1u);
    EXPECT_EQ(Ids(consumer.Batches()[0]), (std::vector<int>{1, 2}));
    // The next read was posted before the stop was seen, and cancelled on the way out.
    EXPECT_EQ(sensor.ReadsPosted(), 2u);
    EXPECT_EQ(sensor.PendingReads(), 0u);
}

TEST_F(Pump, FailedReadIsSkippedAndTheNextReportDecoded) {
    Open();
    sensor.QueueReadFailure(sensorPipe, ERROR_GEN_FAILURE);
    sensor.QueueReport(sensorPipe, MakeReport(1, {Contact(4)}));
    consumer.onBatch = [this](std::vector<TouchEvent>&) { reader.SetPumpingDataStatus(0); };
    reader.SetPumpingDataStatus(1);
    EXPECT_EQ(reader.PumpData(&consumer), TavikDeviceReader::PumpStopped);
    ASSERT_EQ(consumer.Batches().size(), 1u);
    EXPECT_EQ(Ids(consumer.Batches()[0]), (std::vector<int>{4}));
}

// A subclass decides when the pump stops: here after its third question, with no status set.
TEST_F(Pump, AsksTheSubclassWhetherToStop) {
    class CountingReader : public SensorReader {
    public:
        int PumpingDataStopped() override { return ++asked >= 3 ? 1 : 0; }
        int asked = 0;
    } counting;
    sensor = AttachUsbDevice(TouchSensorDescription());
    ASSERT_EQ(counting.Open(), 1);
    for (uint8_t id = 1; id <= 3; ++id)
        sensor.QueueReport(sensorPipe, MakeReport(1, {Contact(id)}));
    EXPECT_EQ(counting.PumpData(&consumer), TavikDeviceReader::PumpStopped);
    EXPECT_EQ(counting.asked, 3);
    EXPECT_EQ(consumer.Batches().size(), 2u);
}

// A stop signal that finds the status nonzero again (here: a subclass that ignores it) wakes the
// pump while its read is in flight: it must neither post on that block nor spin on the signal,
// and still deliver the report when it comes.
TEST_F(Pump, WithdrawnStopWaitsOnForTheReadInFlight) {
    class Withdrawing : public SensorReader {
    public:
        // The status first: a pump that sees the stop then also sees it withdrawn, whenever
        // the test sets the two.
        int PumpingDataStopped() override {
            ++asked;
            const int stopped = SensorReader::PumpingDataStopped();
            return ignoreStops.load() ? 0 : stopped;
        }
        std::atomic<bool> ignoreStops{false};
        std::atomic<int> asked{0};
    } withdrawing;
    sensor = AttachUsbDevice(TouchSensorDescription());
    ASSERT_EQ(withdrawing.Open(), 1);
    consumer.onBatch = [&](std::vector<TouchEvent>&) { withdrawing.ignoreStops = false; };
    withdrawing.SetPumpingDataStatus(1);
    std::future<int> run =
        std::async(std::launch::async, [&] { return withdrawing.PumpData(&consumer); });
    sensor.WaitForPendingReads();

    withdrawing.ignoreStops = true;
    withdrawing.SetPumpingDataStatus(0);
    while (withdrawing.asked.load() < 3) // the first test, and two after the wake
        std::this_thread::yield();
    sensor.QueueReport(sensorPipe, MakeReport(1, {Contact(3)}));
    EXPECT_EQ(run.get(), TavikDeviceReader::PumpStopped);
    EXPECT_EQ(withdrawing.asked.load(), 4);
    ASSERT_EQ(consumer.Batches().size(), 1u);
    EXPECT_EQ(Ids(consumer.Batches()[0]), (std::vector<int>{3}));
    EXPECT_EQ(sensor.ReadsPosted(), 2u);
    EXPECT_EQ(sensor.PendingReads(), 0u);
}

TEST_F(Pump, ConsumerExceptionPassesThroughAndLeavesNoReadBehind) {
    Open();
    sensor.QueueReport(sensorPipe, MakeReport(1, {Contact(1)}));
    consumer.onBatch = [](std::vector<TouchEvent>&) { throw std::runtime_error("host"); };
    reader.SetPumpingDataStatus(1);
    EXPECT_THROW(reader.PumpData(&consumer), std::runtime_error);
    EXPECT_EQ(sensor.ReadsPosted(), 1u);
    EXPECT_EQ(sensor.PendingReads(), 0u);
}

TEST_F(Pump, SecondRunUsesANewEventAndClosesTheFirst) {
    Open();
    EXPECT_EQ(reader.PumpData(&consumer), TavikDeviceReader::PumpStopped);
    const HANDLE first = reader.Event();
    ASSERT_NE(first, nullptr);

    sensor.QueueReport(sensorPipe, MakeReport(1, {Contact(9)}));
    consumer.onBatch = [this](std::vector<TouchEvent>&) { reader.SetPumpingDataStatus(0); };
    reader.SetPumpingDataStatus(1);
    EXPECT_EQ(reader.PumpData(&consumer), TavikDeviceReader::PumpStopped);
    EXPECT_NE(reader.Event(), first);
    EXPECT_EQ(consumer.Batches().size(), 1u);
    EXPECT_EQ(OpenHandles("event"), 1u);
    // Stopping a reader that does not pump signals the last run's event, which is still open.
    reader.SetPumpingDataStatus(0);
    reader.Close();
    EXPECT_EQ(OpenHandles("event"), 0u);
}

TEST_F(Pump, SensorThatGoesAwayEndsThePump) {
    const struct {
        const char* name;
        DWORD pendingReadError;
        bool beforeThePump;
    } cases[] = {
        {"the pending read reports the device gone", ERROR_DEVICE_NOT_CONNECTED, false},
        {"the pending read fails, the next cannot be posted", ERROR_GEN_FAILURE, false},
        {"gone before the first read", ERROR_DEVICE_NOT_CONNECTED, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbDevice device = AttachUsbDevice(TouchSensorDescription());
        SensorReader unplugged;
        ASSERT_EQ(unplugged.Open(), 1);
        unplugged.SetPumpingDataStatus(1);
        if (c.beforeThePump)
            device.Unplug(c.pendingReadError);
        std::future<int> run =
            std::async(std::launch::async, [&] { return unplugged.PumpData(&consumer); });
        if (!c.beforeThePump) {
            device.WaitForPendingReads();
            device.Unplug(c.pendingReadError);
        }
        EXPECT_EQ(run.get(), TavikDeviceReader::PumpDeviceFailed);
        EXPECT_EQ(device.PendingReads(), 0u);
        EXPECT_EQ(unplugged.PumpingDataStopped(), 0); // the status is the host's to change
        unplugged.Close();
    }
    // The host's way back: close, and open the sensor that was plugged in again.
    AttachUsbDevice(TouchSensorDescription());
    SensorReader reopened;
    EXPECT_EQ(reopened.Open(), 1);
}

TEST_F(Pump, QueuedReportsReachTheHostAsFrameBatchesUntilAnotherThreadStops) {
    Open();
    std::promise<void> thirdBatch;
    consumer.onBatch = [&, count = 0](std::vector<TouchEvent>&) mutable {
        if (++count == 3)
            thirdBatch.set_value();
    };
    reader.SetPumpingDataStatus(1);
    std::future<int> run = PumpOnItsOwnThread();

    // Two contacts in one report; six in two; one.
    sensor.QueueReport(sensorPipe, MakeReport(2, {Contact(1), Contact(2)}));
    sensor.QueueReport(sensorPipe,
                       MakeReport(6, {Contact(11), Contact(12), Contact(13), Contact(14)}));
    sensor.QueueReport(sensorPipe, MakeReport(0, {Contact(15), Contact(16), Contact(90)}));
    sensor.QueueReport(sensorPipe, MakeReport(1, {Contact(21)}));
    thirdBatch.get_future().wait();
    reader.SetPumpingDataStatus(0);
    EXPECT_EQ(run.get(), TavikDeviceReader::PumpStopped);

    const auto batches = consumer.Batches();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(Ids(batches[0]), (std::vector<int>{1, 2}));
    EXPECT_EQ(Ids(batches[1]), (std::vector<int>{2, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(Ids(batches[2]), (std::vector<int>{16, 21}));
    EXPECT_TRUE(tavik::test::SameSample(batches[1][0], batches[0][1]));
    EXPECT_EQ(sensor.PendingReads(), 0u);
    EXPECT_EQ(sensor.ReadsPosted(), 5u);
}

// Every run returns 1 and leaves no read in flight, and only the last run's event stays open,
// whenever the stop comes: before the pump starts, while it waits, while a report completes,
// from inside the consumer, or after a stop that a new status withdrew at once.
TEST_F(Pump, StartsAndStopsAtRandomMomentsLeaveNothingBehind) {
    Open();
    std::mt19937 chance(20240611);
    const auto spin = [&](int most) {
        const int turns = std::uniform_int_distribution<int>(0, most)(chance);
        for (int i = 0; i < turns; ++i)
            std::this_thread::yield();
    };
    std::atomic<bool> stopInside{false};
    consumer.onBatch = [&](std::vector<TouchEvent>&) {
        if (stopInside.load())
            reader.SetPumpingDataStatus(0);
    };
    for (int run = 0; run < 300; ++run) {
        SCOPED_TRACE(run);
        const int reports = std::uniform_int_distribution<int>(0, 3)(chance);
        const bool withdrawnStop = chance() % 4 == 0;
        stopInside = chance() % 5 == 0;
        reader.SetPumpingDataStatus(1);
        std::future<int> pumping = PumpOnItsOwnThread();
        for (int i = 0; i < reports; ++i) {
            spin(50);
            sensor.QueueReport(sensorPipe, MakeReport(1, {Contact(static_cast<uint8_t>(i))}));
        }
        spin(200);
        if (withdrawnStop) {
            reader.SetPumpingDataStatus(0);
            reader.SetPumpingDataStatus(1);
            spin(50);
        }
        reader.SetPumpingDataStatus(0);
        EXPECT_EQ(pumping.get(), TavikDeviceReader::PumpStopped);
        EXPECT_EQ(sensor.PendingReads(), 0u);
        EXPECT_EQ(OpenHandles("event"), 1u);
    }
    reader.Close();
    EXPECT_EQ(OpenHandles("event"), 0u);
}

} // namespace
