// The reader against what real sensors and WinUSB do: stalled pipes, reads that keep failing,
// removal as each Windows version reports it and the sensor plugged in again, reads that complete
// at once, Close from another thread while the pump runs, and a bypass transfer that hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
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
using tavik::sim::RemovalErrors;
using tavik::sim::TouchSensorDescription;
using tavik::sim::UsbDevice;
using tavik::test::Contact;
using tavik::test::Ids;
using tavik::test::MakeReport;
using tavik::test::OpenHandles;
using tavik::test::RecordingConsumer;
using tavik::test::SensorReader;

constexpr uint8_t sensorPipe = 0x81;

// Stops by itself after many questions, so that a pump that would spin for ever ends the test
// with a wrong result instead of hanging it.
class BoundedReader : public SensorReader {
public:
    int PumpingDataStopped() override {
        if (++asked > 10000)
            return 1;
        return SensorReader::PumpingDataStopped();
    }
    int asked = 0;
};

// The reads' failure waits and the bypass transfer's time-out run on the virtual clock.
class Scenario : public testing::Test {
protected:
    void SetUp() override {
        tavik::sim::UseVirtualTime(true);
        sensor = AttachUsbDevice(TouchSensorDescription());
        ASSERT_EQ(reader.Open(), 1);
        consumer.onBatch = [this](std::vector<TouchEvent>&) { reader.SetPumpingDataStatus(0); };
        reader.SetPumpingDataStatus(1);
    }
    double Now() const { return tavik::sim::NowMs(); }

    UsbDevice sensor;
    BoundedReader reader;
    RecordingConsumer consumer;
};

TEST_F(Scenario, StalledPipeIsResetAndTheWaitingReportDelivered) {
    for (const bool atOnce : {false, true}) {
        SCOPED_TRACE(atOnce ? "reads complete at once" : "reads start pending");
        sensor.CompleteReadsAtOnce(atOnce);
        sensor.StallPipe(sensorPipe);
        sensor.QueueReport(sensorPipe, MakeReport(2, {Contact(1), Contact(2)}));
        const size_t resets = sensor.PipeResets();
        reader.SetPumpingDataStatus(1);
        EXPECT_EQ(reader.PumpData(&consumer), TavikDeviceReader::PumpStopped);
        EXPECT_EQ(sensor.PipeResets(), resets + 1);
        ASSERT_FALSE(consumer.Batches().empty());
        EXPECT_EQ(Ids(consumer.Batches().back()), (std::vector<int>{1, 2}));
        EXPECT_TRUE(reader.deviceOpen);
    }
}

// A pipe that halts again after every reset fails every read: the pump resets it, waits longer
// after each failure, and ends with 3 after ReadFailureLimit reads, its reader closed.
TEST_F(Scenario, StallThatNeverClearsEndsThePumpWithinItsBound) {
    for (const bool atOnce : {false, true}) {
        SCOPED_TRACE(atOnce ? "reads complete at once" : "reads start pending");
        if (!reader.deviceOpen) {
            ASSERT_EQ(reader.Open(), 1);
        }
        sensor.CompleteReadsAtOnce(atOnce);
        sensor.StallPipe(sensorPipe, false);
        const size_t posted = sensor.ReadsPosted();
        const size_t resets = sensor.PipeResets();
        const double start = Now();
        reader.asked = 0;
        reader.SetPumpingDataStatus(1);
        EXPECT_EQ(reader.PumpData(&consumer), TavikDeviceReader::PumpDeviceFailed);
        EXPECT_EQ(sensor.ReadsPosted() - posted, size_t{TavikDeviceReader::ReadFailureLimit});
        EXPECT_EQ(sensor.PipeResets() - resets, size_t{TavikDeviceReader::ReadFailureLimit} - 1);
        // 1 + 2 + 4 + ... ms of waiting between the reads: no busy loop, and soon over.
        EXPECT_EQ(Now() - start, 127.0);
        EXPECT_FALSE(reader.deviceOpen);
        EXPECT_EQ(sensor.OpenInterfaces(), 0u);
        EXPECT_EQ(OpenHandles("file"), 0u);
    }
}

// Reads that each fail only after a long while end the run once failing has lasted
// ReadFailureTimeLimitMs, long before the row is ReadFailureLimit reads long.
TEST_F(Scenario, ReadsThatFailSlowlyEndThePumpAfterItsTimeBound) {
    std::future<int> run =
        std::async(std::launch::async, [this] { return reader.PumpData(&consumer); });
    for (int failure = 0; failure < 3; ++failure) {
        sensor.WaitForPendingReads();
        tavik::sim::AdvanceMs(300.0);
        sensor.QueueReadFailure(sensorPipe, ERROR_SEM_TIMEOUT);
    }
    // A pump that kept retrying is stopped here, and then answers 1.
    if (run.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
        reader.SetPumpingDataStatus(0);
    EXPECT_EQ(run.get(), TavikDeviceReader::PumpDeviceFailed);
    EXPECT_EQ(sensor.ReadsPosted(), 3u);
    EXPECT_EQ(sensor.PendingReads(), 0u);
}

TEST_F(Scenario, ReadsThatCompleteAtOnceAreDecoded) {
    sensor.CompleteReadsAtOnce(true);
    sensor.QueueReport(sensorPipe, MakeReport(6, {Contact(1), Contact(2), Contact(3), Contact(4)}));
    sensor.QueueReport(sensorPipe, MakeReport(0, {Contact(5), Contact(6)}));
    EXPECT_EQ(reader.PumpData(&consumer), TavikDeviceReader::PumpStopped);
    ASSERT_EQ(consumer.Batches().size(), 1u);
    EXPECT_EQ(Ids(consumer.Batches()[0]), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(sensor.ReadsPosted(), 3u);
}

// However the Windows version reports the removal, the pump ends with 3 and the reader counts as
// closed, so that Open searches again and the pump reads the sensor plugged in again.
TEST(SensorRemoval, EndsThePumpAndOpenFindsTheSensorPluggedInAgain) {
    const struct {
        const char* name;
        RemovalErrors errors;
    } cases[] = {
        {"Windows 10", tavik::sim::windows10Removal},
        {"Windows 7", tavik::sim::windows7Removal},
        {"file gone", tavik::sim::fileGoneRemoval},
        {"device removed", RemovalErrors{ERROR_DEVICE_REMOVED, ERROR_DEVICE_REMOVED}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbDevice first = AttachUsbDevice(TouchSensorDescription());
        BoundedReader reader;
        RecordingConsumer consumer;
        ASSERT_EQ(reader.Open(), 1);
        reader.SetPumpingDataStatus(1);
        std::future<int> run =
            std::async(std::launch::async, [&] { return reader.PumpData(&consumer); });
        first.WaitForPendingReads();
        first.Unplug(c.errors);
        EXPECT_EQ(run.get(), TavikDeviceReader::PumpDeviceFailed);
        EXPECT_FALSE(reader.deviceOpen);
        EXPECT_EQ(first.OpenInterfaces(), 0u);
        EXPECT_EQ(first.PendingReads(), 0u);

        UsbDevice again = AttachUsbDevice(TouchSensorDescription());
        const size_t searches = tavik::sim::DeviceInfoSetsCreated();
        ASSERT_EQ(reader.Open(), 1);
        EXPECT_EQ(tavik::sim::DeviceInfoSetsCreated(), searches + 1);
        again.QueueReport(sensorPipe, MakeReport(1, {Contact(9)}));
        consumer.onBatch = [&](std::vector<TouchEvent>&) { reader.SetPumpingDataStatus(0); };
        reader.asked = 0;
        EXPECT_EQ(reader.PumpData(&consumer), TavikDeviceReader::PumpStopped);
        ASSERT_EQ(consumer.Batches().size(), 1u);
        EXPECT_EQ(Ids(consumer.Batches()[0]), (std::vector<int>{9}));
        reader.Close();
        again.Unplug();
    }
}

// A host closes from its main thread on shutdown, whatever the pump is doing: Close stops the
// pump, waits for it, and only then frees, WinUSB first. Nothing is freed under a pending read.
TEST(CloseFromAnotherThread, AtRandomMomentsOfAPumpRunLeavesNothingBehind) {
    UsbDevice sensor = AttachUsbDevice(TouchSensorDescription());
    SensorReader reader;
    RecordingConsumer consumer;
    std::mt19937 chance(20261224);
    const auto spin = [&](int most) {
        const int turns = std::uniform_int_distribution<int>(0, most)(chance);
        for (int i = 0; i < turns; ++i)
            std::this_thread::yield();
    };
    for (int round = 0; round < 1000; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(reader.Open(), 1);
        reader.SetPumpingDataStatus(1);
        std::future<int> run =
            std::async(std::launch::async, [&] { return reader.PumpData(&consumer); });
        const int reports = std::uniform_int_distribution<int>(0, 3)(chance);
        for (int i = 0; i < reports; ++i) {
            spin(30);
            sensor.QueueReport(sensorPipe, MakeReport(1, {Contact(static_cast<uint8_t>(i))}));
        }
        spin(100);
        EXPECT_EQ(reader.Close(), 1);
        EXPECT_EQ(run.get(), TavikDeviceReader::PumpStopped);
        EXPECT_EQ(sensor.PendingReads(), 0u);
        EXPECT_EQ(sensor.OpenInterfaces(), 0u);
        EXPECT_EQ(OpenHandles("file"), 0u);
        EXPECT_EQ(OpenHandles("event"), 0u);
        const auto violations = tavik::sim::TakeViolations();
        ASSERT_TRUE(violations.empty()) << violations.front();
    }
}

// Close from inside the consumer stops the pump without waiting for itself; the run releases
// the device as it ends.
TEST(CloseFromAnotherThread, CloseFromTheConsumerEndsTheRunAndReleases) {
    UsbDevice sensor = AttachUsbDevice(TouchSensorDescription());
    SensorReader reader;
    RecordingConsumer consumer;
    ASSERT_EQ(reader.Open(), 1);
    consumer.onBatch = [&](std::vector<TouchEvent>&) {
        EXPECT_EQ(reader.Close(), 1);
        EXPECT_EQ(reader.Open(), 0);
    };
    sensor.QueueReport(sensorPipe, MakeReport(1, {Contact(3)}));
    reader.SetPumpingDataStatus(1);
    EXPECT_EQ(reader.PumpData(&consumer), TavikDeviceReader::PumpStopped);
    EXPECT_EQ(consumer.Batches().size(), 1u);
    EXPECT_EQ(sensor.OpenInterfaces(), 0u);
    EXPECT_EQ(OpenHandles("file"), 0u);
    reader.Close();
}

// The bypass transfer is bounded by a time-out of its own, and runs without the reader's lock:
// a stop from another thread goes through while it hangs.
TEST_F(Scenario, HangingBypassTransferTimesOutAndNeverHoldsUpAStop) {
    std::future<int> run =
        std::async(std::launch::async, [this] { return reader.PumpData(&consumer); });
    sensor.WaitForPendingReads();
    sensor.SetControlTransferDuration(5000.0);
    const double start = Now();
    bool stopWentThrough = false;
    std::future<void> stop;
    tavik::sim::ScheduleAt(start + 300.0, [&] {
        stop = std::async(std::launch::async, [&] { reader.SetPumpingDataStatus(0); });
        // Real time, as a guard only: a stop that waits for the transfer's lock cannot return
        // while the transfer hangs on this very thread.
        stopWentThrough = stop.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    });
    EXPECT_EQ(reader.SetBypassMode(1), 0);
    stop.get();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_EQ(Now() - start, double{TavikDeviceReader::BypassTransferTimeoutMs});
    EXPECT_TRUE(stopWentThrough);
    EXPECT_EQ(run.get(), TavikDeviceReader::PumpStopped);
    EXPECT_EQ(sensor.ControlTransfers().size(), 1u);

    // A transfer within the time-out succeeds after the time it takes.
    sensor.SetControlTransferDuration(200.0);
    const double again = Now();
    EXPECT_NE(reader.SetBypassMode(0), 0);
    EXPECT_EQ(Now() - again, 200.0);
}

// Open writes the version under the reader's lock, which it holds through all its attempts; a
// thread asking meanwhile waits for it instead of reading a string being written.
TEST(FirmwareVersion, WaitsForTheLockThatOpenWritesItUnder) {
    AttachUsbDevice(TouchSensorDescription(0, L"0102"));
    SensorReader reader;
    ASSERT_EQ(reader.Open(), 1);
    std::wstring version;
    std::future<int> asking;
    {
        std::lock_guard<std::mutex> openInProgress(reader.readerLock);
        asking =
            std::async(std::launch::async, [&] { return reader.GetFirmwareVersion(&version); });
        // Real time, as a guard only: an answer while the lock is held was read without it.
        EXPECT_EQ(asking.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    }
    EXPECT_EQ(asking.get(), 1);
    EXPECT_EQ(version, L"1.02");
}

} // namespace
