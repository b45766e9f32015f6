// The forwarder as the reader's consumer: what it does to the lent batch, its counts, its
// latency, how a session is judged by the injector's counts, and the order in which a host stops.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostFakes.h"
#include "host/Forwarder.h"
#include "host/Session.h"
#include "orvo/pc/common/utilities/PerformanceTimer.h"
#include "orvo/pc/log/MarbleLogger.h"
#include "support/FedReader.h"
#include "support/Reports.h"
#include "tavik/TouchInjectorWin8.h"

#include <tavik_win32/sim/ThreadPool.h>
#include <tavik_win32/sim/User32.h>

namespace {

using orvo::pc::common::utilities::PerformanceTimer;
using orvo::pc::log::MarbleLogger;
using tavik::host::Forwarder;
using tavik::host::ForwarderStats;
using tavik::host::TrackerSettings;
using tavik::test::RecordingInjector;
using tavik::test::Sample;
using tavik::test::TouchEvent;

TrackerSettings Square() {
    TrackerSettings settings;
    settings.target = {0, 0, 1000, 1000};
    return settings;
}

double Zero() {
    return 0.0;
}

TEST(Forwarder, AContactThatLeavesIsRemovedThoughTheReaderCarriesItsSampleOver) {
    RecordingInjector injector;
    Forwarder forwarder(injector, Square(), &Zero);
    tavik::test::FedReader sensor;
    using tavik::test::RawRecord;
    // Sensor id 2 is the last record of the first frame, the sample a reader carries over.
    sensor.Feed(tavik::test::MakeReport(2, {RawRecord{0x03, 1, 0x2000, 0x2000, 64, 64, 32},
                                            RawRecord{0x03, 2, 0x4000, 0x4000, 64, 64, 32}}),
                forwarder);
    EXPECT_EQ(injector.Take(),
              (std::vector<std::string>{"add 0 250,250", "add 1 500,500", "frame"}));
    sensor.Feed(tavik::test::MakeReport(1, {RawRecord{0x03, 1, 0x2000, 0x2800, 64, 64, 32}}),
                forwarder);
    EXPECT_EQ(injector.Take(), (std::vector<std::string>{"move 0 250,312", "remove 1", "frame"}));
}

TEST(Forwarder, EmptiesTheBatchItWasLent) {
    RecordingInjector injector;
    Forwarder forwarder(injector, Square(), &Zero);
    std::vector<TouchEvent> batch = {Sample(1, true, 0.5, 0.5)};
    forwarder.EnqueueTouchEvents(batch);
    EXPECT_TRUE(batch.empty());
    std::vector<TouchEvent> out = {Sample(9, true, 0, 0)};
    EXPECT_FALSE(forwarder.DequeueTouchEvents(out));
    EXPECT_EQ(out.size(), 1u);
}

double Controlled(void* context) {
    return *static_cast<double*>(context);
}

// From the pump's hand-over of a frame to the frame's hand-over to the injector, on the
// forwarder's clock: the samples' own stamps (fixed ones, as the reader's simulator gives) and
// the time stamp service play no part.
TEST(Forwarder, MeasuresLatencyFromTheFramesArrivalToItsHandOver) {
    double stamp = 0.0;
    PerformanceTimer::SetSource(&Controlled, &stamp);
    double now = 1000.0;
    double handOverMs = 1.0;
    RecordingInjector injector([&](const std::string& call) {
        if (call == "frame")
            now += handOverMs;
    });
    Forwarder forwarder(injector, Square(), [&] { return now; });

    std::vector<TouchEvent> batch = {Sample(1, true, 0.1, 0.1, 5.0),
                                     Sample(2, true, 0.2, 0.2, 5.0)};
    stamp = 90000.0;
    forwarder.EnqueueTouchEvents(batch);
    batch = {Sample(1, true, 0.1, 0.1, 5.0), Sample(2, true, 0.2, 0.2, 5.0)};
    now = 60000.0;
    handOverMs = 2.0;
    forwarder.EnqueueTouchEvents(batch);
    batch = {};
    forwarder.EnqueueTouchEvents(batch); // no frame, no latency

    const tavik::host::LatencyStats recent = forwarder.TakeRecentLatency();
    EXPECT_EQ(recent.count, 2u);
    EXPECT_DOUBLE_EQ(recent.MeanMs(), 1.5);
    EXPECT_DOUBLE_EQ(recent.maxMs, 2.0);
    EXPECT_EQ(forwarder.TakeRecentLatency().count, 0u);
    EXPECT_EQ(forwarder.Stats().latency.count, 2u);
}

TEST(Summary, CountsWhatTheInjectorDroppedAndAnsweredFalse) {
    ForwarderStats stats;
    stats.counters.reports = 12;
    stats.counters.batches = 10;
    stats.counters.frames = 11;
    stats.counters.refusedCalls = 1;
    stats.injection.dropped = 2;
    stats.contactsDown = 2;
    EXPECT_EQ(tavik::host::SummaryLine(stats),
              "forwarded: 12 reports, 10 batches, 11 frames, 3 refused");
    const std::string status = tavik::host::StatusLine(stats);
    EXPECT_NE(status.find("down 2"), std::string::npos) << status;
    EXPECT_NE(status.find("refused 3"), std::string::npos) << status;
    EXPECT_EQ(tavik::host::ForwardingProblems(stats),
              "2 frames dropped by the injector (the system did not take them within the "
              "injector's bounds), 1 frame or table operation the injector answered false");
    // Refusals the injector recovered from are no failure, only a note.
    ForwarderStats recovered;
    recovered.counters.frames = 3;
    recovered.injection = {3, 3, 1, 0, 1, 0, 2, 1, 0, 0, 4, 9};
    EXPECT_EQ(tavik::host::SummaryLine(recovered),
              "forwarded: 0 reports, 0 batches, 3 frames, 0 refused (1 frame accepted after a "
              "retry, 3 refusals (not ready 2, timed out 1), 1 restart, 4 keep-alive frames)");
    EXPECT_EQ(tavik::host::ForwardingProblems(recovered), "");
}

// A reader that delivers its batches, then waits for status 0; every call goes to one log.
class ScriptedReader : public orvo::pc::tavik::ITouchDeviceReader {
public:
    ScriptedReader(std::function<void(const std::string&)> log,
                   std::vector<std::vector<TouchEvent>> script)
        : note(std::move(log)), batches(std::move(script)) {}

    int SetBypassMode(int) override { return 1; }
    int PumpData(orvo::pc::tavik::ITouchQueueInteraction* consumer) override {
        note("pump");
        for (std::vector<TouchEvent>& batch : batches)
            consumer->EnqueueTouchEvents(batch);
        delivered.set_value();
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return status == 0; });
        note("pump returns");
        return 1;
    }
    int PumpingDataStopped() override {
        std::lock_guard<std::mutex> guard(lock);
        return status == 0 ? 1 : 0;
    }
    void SetPumpingDataStatus(int value) override {
        note("status " + std::to_string(value));
        {
            std::lock_guard<std::mutex> guard(lock);
            status = value;
        }
        changed.notify_all();
    }
    int Open() override { return 1; }
    int Close() override {
        note("close");
        return 1;
    }
    int GetFirmwareVersion(std::wstring*) override { return 0; }

    std::promise<void> delivered;

private:
    std::function<void(const std::string&)> note;
    std::vector<std::vector<TouchEvent>> batches;
    std::mutex lock;
    std::condition_variable changed;
    int status = 0;
};

TEST(Stopping, KeepsTheLibrarysOrder) {
    std::mutex lock;
    std::vector<std::string> log;
    auto note = [&](const std::string& line) {
        std::lock_guard<std::mutex> guard(lock);
        log.push_back(line);
    };
    RecordingInjector injector(note);
    ScriptedReader reader(note, {{Sample(3, true, 0.1, 0.1)}});
    Forwarder forwarder(injector, Square(), &Zero);

    tavik::host::PumpThread pump(reader, forwarder);
    reader.delivered.get_future().wait();
    EXPECT_FALSE(pump.Finished());
    EXPECT_EQ(tavik::host::StopForwarding(pump, forwarder, injector, reader), 1);
    EXPECT_TRUE(pump.Finished());

    EXPECT_EQ(log,
              (std::vector<std::string>{"status 1", "pump", "add 0 100,100", "frame", "status 0",
                                        "pump returns", "clear", "release", "close"}));
}

// The library's injector on the simulated machine when the system's thread pool takes no task:
// the hand-over goes out through the injector's pool timer, and the session is judged by the
// injector's counts.
TEST(Forwarder, AHandOverThePoolRefusesStillReachesTheSystem) {
    std::shared_ptr<orvo::pc::tavik::ITouchInjector> injector =
        orvo::pc::tavik::TouchInjectorWin8::InitializeWin8TouchInjector();
    ASSERT_TRUE(injector);
    Forwarder forwarder(*injector, Square(), &Zero);
    std::vector<TouchEvent> batch = {Sample(1, true, 0.25, 0.25)};
    tavik::sim::FailThreadPoolSubmissions(ERROR_NOT_ENOUGH_MEMORY);
    forwarder.EnqueueTouchEvents(batch);
    ASSERT_TRUE(tavik::sim::WaitForThreadPoolIdle());
    tavik::sim::FailThreadPoolSubmissions(0);
    batch = {Sample(1, true, 0.30, 0.25)};
    forwarder.EnqueueTouchEvents(batch);
    ASSERT_TRUE(tavik::sim::WaitForThreadPoolIdle());
    const auto frames = tavik::sim::AcceptedTouchFrames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0][0].pointerInfo.ptPixelLocation.x, 250);
    EXPECT_EQ(frames[1][0].pointerInfo.ptPixelLocation.x, 300);
    forwarder.EndAll();
    injector->Release();
    ForwarderStats stats = forwarder.Stats();
    stats.injection = tavik::host::CountsOf(*injector);
    EXPECT_EQ(stats.counters.refusedHandOvers, 0u);
    EXPECT_EQ(stats.injection.handedOver, 3u);
    EXPECT_EQ(stats.injection.accepted, 3u);
    EXPECT_EQ(tavik::host::ForwardingProblems(stats), "");
}

} // namespace
