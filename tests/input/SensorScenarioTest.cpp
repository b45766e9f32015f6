// The reader against what real sensors and WinUSB do: stalled pipes, reads that keep failing
// (or fail now and then), removal as each Windows version reports it and the sensor plugged in
// again, reads that complete at once, Close from another thread while the pump runs, a bypass
// transfer that hangs or meets a removal, a host too slow for the sensor, a packet longer than a
// report, selective suspend and a system sleep.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Usb.h>

#include "support/Eventually.h"
#include "support/FedReader.h"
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
using tavik::test::Eventually;
using tavik::test::FedReader;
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

// A consumer that, in every call, tells the test it is there and waits until the test lets that
// call go: a host as slow as the test wants.
class GatedConsumer : public RecordingConsumer {
public:
    GatedConsumer() {
        onBatch = [this](std::vector<TouchEvent>&) {
            std::unique_lock<std::mutex> guard(lock);
            ++arrived;
            changed.notify_all();
            changed.wait(guard, [this] { return allowed >= arrived; });
        };
    }
    // Waits until the consumer has been called `calls` times (a guard of real time against a
    // pump that never calls it).
    bool Arrived(size_t calls) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { return arrived >= calls; });
    }
    void Allow(size_t calls) {
        std::lock_guard<std::mutex> guard(lock);
        allowed = calls;
        changed.notify_all();
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    size_t arrived = 0;
    size_t allowed = 0;
};

// At 8,000 reports a second, a host that spends 2 ms on each frame: the sensor keeps what its
// buffer holds and drops the oldest, the library reads what comes, and the counts add up to
// every report sent.
TEST(SlowConsumer, TheSensorDropsWhatItCannotKeepAndTheCountsSayHowMany) {
    tavik::sim::UseVirtualTime(true);
    UsbDevice sensor = AttachUsbDevice(TouchSensorDescription());
    const size_t kept = sensor.Description().deviceBufferReports;
    ASSERT_EQ(kept, 8u);
    TavikDeviceReader reader;
    GatedConsumer consumer;
    ASSERT_EQ(reader.Open(), 1);
    reader.SetPumpingDataStatus(1);
    std::future<int> run =
        std::async(std::launch::async, [&] { return reader.PumpData(&consumer); });
    sensor.WaitForPendingReads();
    uint8_t id = 0;
    const auto send = [&] {
        tavik::sim::AdvanceMs(0.125);
        sensor.QueueReport(sensorPipe, MakeReport(1, {Contact(++id)}));
    };
    send();
    constexpr size_t rounds = 20;
    constexpr size_t perRound = 16; // 2 ms of reports
    size_t most = 0;
    for (size_t round = 1; round <= rounds; ++round) {
        ASSERT_TRUE(consumer.Arrived(round));
        for (size_t i = 0; i < perRound; ++i) {
            send();
            most = std::max(most, sensor.BufferedReports());
        }
        consumer.Allow(round);
    }
    ASSERT_TRUE(consumer.Arrived(rounds + 1));
    const size_t sent = 1 + rounds * perRound;
    // The first round fills the buffer and drops the rest; every later one finds it one short of
    // full (the read after the frame took one), so that all its reports but one push an older
    // one out.
    EXPECT_EQ(sensor.ReportsDropped(), (perRound - kept) + (rounds - 1) * (perRound - 1));
    EXPECT_EQ(most, kept);
    EXPECT_EQ(reader.ReportsRead(), rounds + 1);
    EXPECT_EQ(reader.FramesDelivered(), rounds + 1);
    EXPECT_EQ(reader.ReportsRead() + sensor.ReportsDropped() + sensor.BufferedReports(), sent);
    // The frames delivered are the newest the sensor kept: after the first, each one the oldest
    // left in a full buffer.
    const auto batches = consumer.Batches();
    EXPECT_EQ(batches[1].back().id, perRound - kept + 2);
    reader.SetPumpingDataStatus(0);
    consumer.Allow(rounds + 1);
    EXPECT_EQ(run.get(), TavikDeviceReader::PumpStopped);
}

// A pipe whose packets may be longer than a report: WinUSB keeps the rest of a long packet for
// the next read unless told to flush it, which would shift every later report. The reader has
// it flushed; on the pipe's defaults the next read gets the rest.
TEST(OversizedPacket, DoesNotShiftTheReportsAfterIt) {
    auto description = TouchSensorDescription();
    description.pipes[0].MaximumPacketSize = 128;
    std::vector<uint8_t> longPacket = MakeReport(1, {Contact(1)});
    longPacket.resize(100, 0x7E);
    const std::vector<uint8_t> next = MakeReport(1, {Contact(2)});
    {
        UsbDevice sensor = AttachUsbDevice(description);
        BoundedReader reader;
        RecordingConsumer consumer;
        ASSERT_EQ(reader.Open(), 1);
        consumer.onBatch = [&](std::vector<TouchEvent>& batch) {
            batch.clear();
            if (consumer.Batches().size() == 2)
                reader.SetPumpingDataStatus(0);
        };
        sensor.QueueReport(sensorPipe, longPacket);
        sensor.QueueReport(sensorPipe, next);
        reader.SetPumpingDataStatus(1);
        EXPECT_EQ(reader.PumpData(&consumer), TavikDeviceReader::PumpStopped);
        ASSERT_EQ(consumer.Batches().size(), 2u);
        EXPECT_EQ(Ids(consumer.Batches()[0]), (std::vector<int>{1}));
        EXPECT_EQ(Ids(consumer.Batches()[1]), (std::vector<int>{2}));
        EXPECT_EQ(sensor.PipePolicy(sensorPipe, AUTO_FLUSH), 1u);
        reader.Close();
        sensor.Unplug();
    }
    {
        UsbDevice sensor = AttachUsbDevice(description);
        FedReader defaults(sensor);
        RecordingConsumer consumer;
        defaults.Feed(longPacket, consumer);
        defaults.Feed(next, consumer);
        ASSERT_EQ(consumer.Batches().size(), 1u);
        EXPECT_EQ(defaults.ReportsRead(), 2u);
        EXPECT_EQ(defaults.ReportsWithoutFrame(), 1u) << "the second read got the rest";
        defaults.Close();
        sensor.Unplug();
    }
}

// Where WinUSB refuses AUTO_FLUSH, only a pipe whose packets fit a report is read.
TEST(OversizedPacket, APipeOfLongerPacketsIsRefusedWhenItsRestCannotBeFlushed) {
    for (const USHORT packetSize : {USHORT{64}, USHORT{128}}) {
        SCOPED_TRACE(packetSize);
        auto description = TouchSensorDescription();
        description.pipes[0].MaximumPacketSize = packetSize;
        UsbDevice sensor = AttachUsbDevice(description);
        sensor.FailPipePolicy(AUTO_FLUSH, ERROR_INVALID_PARAMETER);
        BoundedReader reader;
        RecordingConsumer consumer;
        ASSERT_EQ(reader.Open(), 1);
        consumer.onBatch = [&](std::vector<TouchEvent>&) { reader.SetPumpingDataStatus(0); };
        sensor.QueueReport(sensorPipe, MakeReport(1, {Contact(1)}));
        reader.SetPumpingDataStatus(1);
        EXPECT_EQ(reader.PumpData(&consumer), packetSize > 64
                                                  ? TavikDeviceReader::PumpPipeUnsuitable
                                                  : TavikDeviceReader::PumpStopped);
        EXPECT_EQ(consumer.Batches().size(), packetSize > 64 ? 0u : 1u);
        EXPECT_EQ(sensor.ReadsPosted(), packetSize > 64 ? 0u : 2u);
        reader.Close();
        sensor.Unplug();
    }
}

// The sensor goes away while a bypass transfer is under way: the transfer fails with the
// removal's error, the pump ends with 3, and the reader is closed once neither uses it.
TEST_F(Scenario, RemovalDuringABypassTransferFailsItAndEndsThePump) {
    std::future<int> run =
        std::async(std::launch::async, [this] { return reader.PumpData(&consumer); });
    sensor.WaitForPendingReads();
    sensor.SetControlTransferDuration(800.0);
    sensor.UnplugAt(Now() + 300.0, tavik::sim::windows10Removal);
    EXPECT_EQ(reader.SetBypassMode(1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_COMMAND));
    EXPECT_EQ(run.get(), TavikDeviceReader::PumpDeviceFailed);
    EXPECT_FALSE(reader.deviceOpen);
    EXPECT_EQ(sensor.OpenInterfaces(), 0u);
    EXPECT_EQ(OpenHandles("file"), 0u);
    EXPECT_EQ(reader.SetBypassMode(1), 0);
}

// Where the INF allows selective suspend, WinUSB suspends a sensor whose only pending transfer is
// the pump's read once it has been quiet for the suspend delay; one without remote wake-up then
// sends nothing until the host wakes it. The reader switches selective suspend off.
TEST(SelectiveSuspend, TheFirstTouchAfterAQuietSpellArrivesOnlyWithThePowerPolicyOff) {
    const struct {
        const char* name;
        bool policyLeftOn; // the reader's AUTO_SUSPEND set back to its default afterwards
        bool remoteWake;
        bool delivered;
    } cases[] = {
        {"the reader's policy", false, false, true},
        {"selective suspend left on", true, false, false},
        {"selective suspend left on, a sensor that wakes itself", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavik::sim::Reset();
        tavik::sim::UseVirtualTime(true);
        auto description = TouchSensorDescription();
        description.power.remoteWake = c.remoteWake;
        UsbDevice sensor = AttachUsbDevice(description);
        BoundedReader reader;
        RecordingConsumer consumer;
        ASSERT_EQ(reader.Open(), 1);
        EXPECT_FALSE(sensor.Power().autoSuspend);
        if (c.policyLeftOn) {
            UCHAR on = TRUE;
            ASSERT_TRUE(WinUsb_SetPowerPolicy(reader.winUsbHandle, AUTO_SUSPEND, 1, &on));
        }
        reader.SetPumpingDataStatus(1);
        std::future<int> run =
            std::async(std::launch::async, [&] { return reader.PumpData(&consumer); });
        sensor.WaitForPendingReads();
        tavik::sim::AdvanceMs(6000.0); // quiet for longer than the 5 s suspend delay
        sensor.QueueReport(sensorPipe, MakeReport(1, {Contact(1)}));
        if (c.delivered) {
            EXPECT_TRUE(Eventually([&] { return !consumer.Batches().empty(); }));
        } else {
            EXPECT_TRUE(sensor.Power().suspended);
            EXPECT_EQ(sensor.BufferedReports(), 1u);
            EXPECT_EQ(sensor.PendingReads(), 1u);
            // Until the host wakes it, with a control transfer for one.
            EXPECT_NE(reader.SetBypassMode(0), 0);
            EXPECT_TRUE(Eventually([&] { return !consumer.Batches().empty(); }));
        }
        EXPECT_EQ(sensor.Power().suspends, c.policyLeftOn ? 1u : 0u);
        reader.SetPumpingDataStatus(0);
        EXPECT_EQ(run.get(), TavikDeviceReader::PumpStopped);
        EXPECT_EQ(consumer.Batches().size(), 1u);
        reader.Close();
    }
}

// A system sleep has no documented effect on a pending read; under both readings the host gets
// its touch back: the read cancelled and the pump going on, or the sensor lost and found anew.
TEST(SystemSleep, ThePumpCarriesOnOrTheHostReopens) {
    for (const auto outcome :
         {tavik::sim::SleepOutcome::ReadsCancelled, tavik::sim::SleepOutcome::DevicesReturnAnew}) {
        const bool cancelled = outcome == tavik::sim::SleepOutcome::ReadsCancelled;
        SCOPED_TRACE(cancelled ? "reads cancelled" : "devices return anew");
        tavik::sim::Reset();
        tavik::sim::UseVirtualTime(true);
        UsbDevice sensor = AttachUsbDevice(TouchSensorDescription());
        BoundedReader reader;
        RecordingConsumer consumer;
        consumer.onBatch = [&](std::vector<TouchEvent>&) { reader.SetPumpingDataStatus(0); };
        ASSERT_EQ(reader.Open(), 1);
        reader.SetPumpingDataStatus(1);
        std::future<int> run =
            std::async(std::launch::async, [&] { return reader.PumpData(&consumer); });
        sensor.WaitForPendingReads();
        const std::vector<UsbDevice> anew = tavik::sim::SleepAndWake(outcome);
        if (cancelled) {
            ASSERT_TRUE(anew.empty());
            // The cancelled read is one failure; the pump posts again.
            EXPECT_TRUE(
                Eventually([&] { return reader.FailedReads() > 0 && sensor.PendingReads() == 1; }));
            sensor.QueueReport(sensorPipe, MakeReport(1, {Contact(1)}));
            reader.SetPumpingDataStatus(0); // in case the report went nowhere
            EXPECT_EQ(run.get(), TavikDeviceReader::PumpStopped);
        } else {
            ASSERT_EQ(anew.size(), 1u);
            EXPECT_EQ(run.get(), TavikDeviceReader::PumpDeviceFailed);
            reader.Close();
            ASSERT_EQ(reader.Open(), 1);
            UsbDevice again = anew.front();
            EXPECT_EQ(again.OpenInterfaces(), 1u);
            again.QueueReport(sensorPipe, MakeReport(1, {Contact(1)}));
            reader.SetPumpingDataStatus(1);
            EXPECT_EQ(reader.PumpData(&consumer), TavikDeviceReader::PumpStopped);
        }
        ASSERT_EQ(consumer.Batches().size(), 1u);
        EXPECT_EQ(Ids(consumer.Batches()[0]), (std::vector<int>{1}));
        EXPECT_EQ(reader.FailedReads(), 1u);
        reader.Close();
    }
}

// Failed reads that good ones separate are no row: a sensor with an occasional error is read for
// as long as it sends, however many errors it has in all.
TEST_F(Scenario, FailuresSeparatedByGoodReadsNeverEndThePump) {
    consumer.onBatch = nullptr;
    std::future<int> run =
        std::async(std::launch::async, [this] { return reader.PumpData(&consumer); });
    sensor.WaitForPendingReads();
    constexpr size_t rounds = 10;
    for (size_t round = 1; round <= rounds; ++round) {
        sensor.QueueReadFailure(sensorPipe, ERROR_SEM_TIMEOUT);
        sensor.QueueReport(sensorPipe, MakeReport(1, {Contact(static_cast<uint8_t>(round))}));
        ASSERT_TRUE(Eventually([&] {
            return (consumer.Batches().size() >= round && sensor.PendingReads() == 1) ||
                   run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
        ASSERT_NE(run.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "the pump ended after " << round << " rounds";
        tavik::sim::AdvanceMs(300.0);
    }
    EXPECT_EQ(reader.FailedReads(), rounds);
    EXPECT_EQ(reader.FramesDelivered(), rounds);
    reader.SetPumpingDataStatus(0);
    EXPECT_EQ(run.get(), TavikDeviceReader::PumpStopped);
}

// A removal that the pending read reports as an ordinary failure, and the next post with
// Windows 10's 22: the post's error ends the pump at once, not after a row of retries.
TEST_F(Scenario, RemovalFirstSeenByAPostEndsThePumpAtOnce) {
    std::future<int> run =
        std::async(std::launch::async, [this] { return reader.PumpData(&consumer); });
    sensor.WaitForPendingReads();
    const double start = Now();
    sensor.Unplug(RemovalErrors{ERROR_GEN_FAILURE, ERROR_BAD_COMMAND});
    EXPECT_EQ(run.get(), TavikDeviceReader::PumpDeviceFailed);
    // One retry's wait after the first failure; then the post says the sensor is gone.
    EXPECT_EQ(Now() - start, 1.0);
    EXPECT_EQ(sensor.ReadsPosted(), 1u);
    EXPECT_EQ(reader.FailedReads(), 2u);
    EXPECT_FALSE(reader.deviceOpen);
}

} // namespace
