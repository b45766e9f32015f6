// How long a report takes on its way, against the wake-up of a thread that every step of that
// way needs at least once:
// - the bare wake-up: one thread sets an event of the machine, another blocked on it in
//   WaitForSingleObject returns (a manual-reset event, as the pump's read event);
// - PumpToConsumer: the library's reader pumps a simulated sensor on a thread of its own; from
//   each read's completion to the consumer's call, and from each completion to the post of the
//   next read (whose 99th percentile is also set against the bare wake-up's: the floor of a
//   pump that sleeps between reports);
// - ForwarderToSystem: the forwarder behind the same reader, with the library's injector; from
//   each report's completion to the InjectTouchInput call that carries its frame, which needs
//   two wake-ups (the pumping thread, then a pool thread).
// The machine stamps completions, posts and InjectTouchInput calls through its observers, on the
// thread that takes the step, in real time. Reports come one a millisecond (frames of four
// contacts, one report each, every contact moving), never back to back: each meets a pump that
// is waiting, as reports from a sensor do. Each report takes turns with a bare wake-up, so that
// both sides of a ratio meet the machine in the same state: on a virtual machine the cost of a
// wake-up drifts with the host's load from one second to the next.
#include <atomic>
#include <memory>
#include <mutex>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/ThreadPool.h>
#include <tavik_win32/sim/Usb.h>
#include <tavik_win32/sim/User32.h>

#include "BenchSupport.h"
#include "host/Forwarder.h"
#include "host/ScreenMapping.h"
#include "host/Session.h"
#include "input/TouchReport.h"
#include "tavik/TavikDeviceReader.h"
#include "tavik/TouchInjectorWin8.h"

namespace {

using orvo::pc::tavik::TavikDeviceReader;
using orvo::pc::tavik::TouchEvent;
using tavik::bench::Clock;
using tavik::bench::Nanoseconds;
namespace report = orvo::pc::tavik::report;

constexpr uint8_t sensorPipe = 0x81;
constexpr int eventsPerRepetition = 1000;
// Half a millisecond between turns: a report, then a bare wake-up, each once a millisecond.
constexpr std::chrono::microseconds turnSpacing{500};
constexpr uint8_t contactsPerFrame = 4;

// Raw sensor x of contact `c` in frame `f`: every frame moves every contact, and contact 0's
// position tells the frames of the last 400 apart.
uint16_t RawX(int c, int f) {
    return static_cast<uint16_t>(2000 + 6000 * c + 40 * (f % 400));
}
uint16_t RawY(int c, int f) {
    return static_cast<uint16_t>(3000 + 5000 * c + 24 * (f % 400));
}

// One report that is a whole frame of four touching contacts.
std::vector<uint8_t> FrameReport(int frame) {
    report::RawRecord records[contactsPerFrame];
    for (int c = 0; c < contactsPerFrame; ++c)
        records[c] = report::RawRecord{
            0x01, static_cast<uint8_t>(c + 1), RawX(c, frame), RawY(c, frame), 0x40, 0x40, 0x20};
    return report::EncodeReport(records, contactsPerFrame, contactsPerFrame);
}

// The moments of one run, stamped by the machine's read observer.
struct ReadTimes {
    std::vector<Clock::time_point> completed;
    std::vector<Clock::time_point> posted;

    explicit ReadTimes(size_t reads) {
        completed.reserve(reads + 8);
        posted.reserve(reads + 8);
    }
    void Observe(tavik::sim::UsbDevice& device) {
        device.SetReadObserver([this](tavik::sim::ReadStep step, uint8_t) {
            (step == tavik::sim::ReadStep::Completed ? completed : posted).push_back(Clock::now());
        });
    }
    // From completion i to the post of the read after it (post 0 is the first read's).
    std::vector<double> RepostGaps(size_t reads) const {
        std::vector<double> gaps;
        for (size_t i = 0; i < reads && i + 1 < posted.size() && i < completed.size(); ++i)
            gaps.push_back(Nanoseconds(completed[i], posted[i + 1]));
        return gaps;
    }
};

// A thread blocked on an event of the machine, woken on demand, that stamps each wake-up.
class BareWaiter {
public:
    explicit BareWaiter(size_t wakeUps)
        : event(CreateEventW(nullptr, TRUE, FALSE, nullptr)), set(wakeUps), woke(wakeUps) {
        thread = std::thread([this] {
            for (size_t i = 0; i < woke.size(); ++i) {
                WaitForSingleObject(event, INFINITE);
                woke[i] = Clock::now();
                ResetEvent(event);
                reset.store(i + 1);
            }
        });
    }
    BareWaiter(const BareWaiter&) = delete;
    BareWaiter& operator=(const BareWaiter&) = delete;
    ~BareWaiter() {
        while (next < set.size())
            Wake();
        thread.join();
        CloseHandle(event);
    }

    void Wake() {
        while (reset.load() < next)
            std::this_thread::yield();
        set[next++] = Clock::now();
        SetEvent(event);
    }
    std::vector<double> Samples() {
        while (reset.load() < next)
            std::this_thread::yield();
        std::vector<double> samples;
        for (size_t i = 0; i < next; ++i)
            samples.push_back(Nanoseconds(set[i], woke[i]));
        return samples;
    }

private:
    HANDLE event;
    std::vector<Clock::time_point> set;
    std::vector<Clock::time_point> woke;
    size_t next = 0;
    std::atomic<size_t> reset{0};
    std::thread thread;
};

// Plays `reports` reports, paced, each once the pump has a read waiting for it, taking turns with
// the bare wake-ups.
void Play(tavik::sim::UsbDevice& device, int reports, BareWaiter& waiter) {
    std::vector<std::vector<uint8_t>> frames;
    for (int f = 0; f < reports; ++f)
        frames.push_back(FrameReport(f));
    tavik::bench::Pacer pacer(turnSpacing);
    for (int f = 0; f < reports; ++f) {
        pacer.Wait();
        device.WaitForPendingReads(1);
        device.QueueReport(sensorPipe, frames[static_cast<size_t>(f)]);
        pacer.Wait();
        waiter.Wake();
    }
}

bool OpenReader(benchmark::State& state, TavikDeviceReader& reader) {
    if (reader.Open() == 1)
        return true;
    state.SkipWithError("the reader could not open the simulated sensor");
    return false;
}

// Stamps each call and empties the batch, so that every batch is one frame.
class StampingConsumer : public orvo::pc::tavik::ITouchQueueInteraction {
public:
    explicit StampingConsumer(size_t expected) { stamps.reserve(expected + 8); }
    void EnqueueTouchEvents(std::vector<TouchEvent>& batch) override {
        stamps.push_back(Clock::now());
        calls.store(stamps.size());
        batch.clear();
    }
    bool DequeueTouchEvents(std::vector<TouchEvent>&) override { return false; }

    std::vector<Clock::time_point> stamps;
    std::atomic<size_t> calls{0};
};

void PumpToConsumer(benchmark::State& state) {
    tavik::sim::Reset();
    tavik::sim::UsbDevice device =
        tavik::sim::AttachUsbDevice(tavik::sim::TouchSensorDescription());
    for (auto _ : state) {
        TavikDeviceReader reader;
        if (!OpenReader(state, reader))
            break;
        ReadTimes times(eventsPerRepetition);
        times.Observe(device);
        StampingConsumer consumer(eventsPerRepetition);
        BareWaiter waiter(eventsPerRepetition);
        reader.SetPumpingDataStatus(1);
        std::thread pump([&] { reader.PumpData(&consumer); });
        Play(device, eventsPerRepetition, waiter);
        while (consumer.calls.load() < static_cast<size_t>(eventsPerRepetition))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        reader.SetPumpingDataStatus(0);
        pump.join();
        reader.Close();
        device.SetReadObserver(nullptr);

        std::vector<double> latency;
        for (size_t i = 0; i < consumer.stamps.size() && i < times.completed.size(); ++i)
            latency.push_back(Nanoseconds(times.completed[i], consumer.stamps[i]));
        // The part of the gap that is the pump's own once the consumer is called: the return,
        // the carry-over and the post.
        std::vector<double> afterConsumer;
        for (size_t i = 0; i < consumer.stamps.size() && i + 1 < times.posted.size(); ++i)
            afterConsumer.push_back(Nanoseconds(consumer.stamps[i], times.posted[i + 1]));
        const std::vector<double> wakeUps = waiter.Samples();
        const std::vector<double> gaps = times.RepostGaps(eventsPerRepetition);
        const double pumpNs = tavik::bench::Summarise(state, "pump", latency);
        const double wakeNs = tavik::bench::Summarise(state, "wake", wakeUps);
        tavik::bench::Summarise(state, "gap", gaps);
        tavik::bench::Summarise(state, "post", afterConsumer);
        state.SetIterationTime(pumpNs * 1e-9);
        tavik::bench::SetRatio(state, "vs_wakeup", pumpNs, wakeNs);
        // The pump that sleeps between reports cannot repost faster than it is woken: the gap's
        // tail against the wake-up's tail, both of this repetition.
        tavik::bench::SetRatio(state, "gap_p99_vs_wakeup_p99", tavik::bench::Percentile(gaps, 0.99),
                               tavik::bench::Percentile(wakeUps, 0.99));
    }
    tavik::sim::Reset();
}

// The forwarder as the pump's consumer, with each batch stamped on its way in.
class StampedForwarder : public orvo::pc::tavik::ITouchQueueInteraction {
public:
    StampedForwarder(tavik::host::Forwarder& target, size_t batches) : forwarder(target) {
        stamps.reserve(batches + 8);
    }
    void EnqueueTouchEvents(std::vector<TouchEvent>& batch) override {
        stamps.push_back(Clock::now());
        forwarder.EnqueueTouchEvents(batch);
    }
    bool DequeueTouchEvents(std::vector<TouchEvent>& batch) override {
        return forwarder.DequeueTouchEvents(batch);
    }

    tavik::host::Forwarder& forwarder;
    std::vector<Clock::time_point> stamps;
};

// Every InjectTouchInput call's moment and where it puts pointer 0.
struct InjectionTimes {
    struct Call {
        Clock::time_point at;
        bool hasPointer0;
        POINT pointer0;
    };
    std::vector<Call> calls;
    std::atomic<size_t> count{0};

    explicit InjectionTimes(size_t frames) {
        calls.reserve(frames + 8);
        tavik::sim::SetInjectTouchInputObserver(
            [this](UINT32 n, const POINTER_TOUCH_INFO* records) {
                Call call{Clock::now(), false, POINT{0, 0}};
                for (UINT32 i = 0; records != nullptr && i < n; ++i) {
                    if (records[i].pointerInfo.pointerId == 0) {
                        call.hasPointer0 = true;
                        call.pointer0 = records[i].pointerInfo.ptPixelLocation;
                    }
                }
                calls.push_back(call);
                count.store(calls.size());
            });
    }
    ~InjectionTimes() { tavik::sim::SetInjectTouchInputObserver(nullptr); }
};

void ForwarderToSystem(benchmark::State& state) {
    tavik::sim::Reset();
    tavik::sim::UsbDevice device =
        tavik::sim::AttachUsbDevice(tavik::sim::TouchSensorDescription());
    for (auto _ : state) {
        TavikDeviceReader reader;
        if (!OpenReader(state, reader))
            break;
        std::shared_ptr<orvo::pc::tavik::ITouchInjector> injector =
            orvo::pc::tavik::TouchInjectorWin8::InitializeWin8TouchInjector();
        if (!injector) {
            state.SkipWithError("the injector's factory failed");
            break;
        }
        const tavik::host::TrackerSettings settings;
        tavik::host::Forwarder forwarder(*injector, settings, [] { return tavik::sim::NowMs(); });
        ReadTimes times(eventsPerRepetition);
        times.Observe(device);
        InjectionTimes injections(eventsPerRepetition);
        BareWaiter waiter(eventsPerRepetition);
        StampedForwarder consumer(forwarder, eventsPerRepetition);
        {
            tavik::host::PumpThread pump(reader, consumer);
            Play(device, eventsPerRepetition, waiter);
            while (injections.count.load() < static_cast<size_t>(eventsPerRepetition))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The closing frames are delivered before the release, which would race them.
            pump.Stop();
            forwarder.EndAll();
            tavik::sim::WaitForThreadPoolIdle();
            tavik::host::StopForwarding(pump, forwarder, *injector, reader);
        }
        tavik::sim::WaitForThreadPoolIdle();
        device.SetReadObserver(nullptr);

        // Frame f is the first call from the cursor on that puts pointer 0 where f's report
        // does; the first frame, the touch-downs, is left out.
        std::vector<double> latency;
        std::vector<double> toConsumer;
        std::vector<double> fromConsumer;
        size_t cursor = 0;
        size_t unmatched = 0;
        for (int f = 0; f < eventsPerRepetition; ++f) {
            const tavik::host::ScreenPoint expected = tavik::host::MapToScreen(
                settings.target, RawX(0, f) / 32768.0, RawY(0, f) / 32768.0);
            // A few calls ahead at most: a frame merged into another's call, or lost, is counted
            // instead of being matched to a frame 400 later.
            const size_t end = std::min(injections.calls.size(), cursor + 4);
            size_t c = cursor;
            while (c < end && !(injections.calls[c].hasPointer0 &&
                                injections.calls[c].pointer0.x == expected.x &&
                                injections.calls[c].pointer0.y == expected.y))
                ++c;
            if (c == end) {
                ++unmatched;
                continue;
            }
            cursor = c;
            const size_t i = static_cast<size_t>(f);
            if (f == 0 || i >= times.completed.size() || i >= consumer.stamps.size())
                continue;
            latency.push_back(Nanoseconds(times.completed[i], injections.calls[c].at));
            toConsumer.push_back(Nanoseconds(times.completed[i], consumer.stamps[i]));
            fromConsumer.push_back(Nanoseconds(consumer.stamps[i], injections.calls[c].at));
        }
        const double forwardNs = tavik::bench::Summarise(state, "forward", latency);
        const double wakeNs = tavik::bench::Summarise(state, "wake", waiter.Samples());
        tavik::bench::Summarise(state, "gap", times.RepostGaps(eventsPerRepetition));
        tavik::bench::Summarise(state, "to_consumer", toConsumer);
        tavik::bench::Summarise(state, "from_consumer", fromConsumer);
        state.SetIterationTime(forwardNs * 1e-9);
        tavik::bench::SetRatio(state, "vs_two_wakeups", forwardNs, 2.0 * wakeNs);
        state.counters["unmatched"] = static_cast<double>(unmatched);
        const auto stats = forwarder.Stats();
        state.counters["refused"] = static_cast<double>(stats.Refused());
    }
    tavik::sim::Reset();
}

#define TAVIK_TIMED_BENCHMARK(name)                                                                \
    BENCHMARK(name)->Iterations(1)->Repetitions(5)->UseManualTime()->ReportAggregatesOnly(true)

TAVIK_TIMED_BENCHMARK(PumpToConsumer);
TAVIK_TIMED_BENCHMARK(ForwarderToSystem);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tavik::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto c = [&](const char* key) {
        const auto found = reporter.counters.find(key);
        return found == reporter.counters.end() ? 0.0 : found->second;
    };
    constexpr double microframeNs = 125000.0;
    std::printf("latency: a report a millisecond, each followed by a bare wake-up; medians (p99) "
                "in ns\n");
    std::printf("latency: pump, completion to consumer %.0f (%.0f), against a bare wake-up %.0f "
                "(%.0f)\n",
                c("PumpToConsumer/pump_p50_ns"), c("PumpToConsumer/pump_p99_ns"),
                c("PumpToConsumer/wake_p50_ns"), c("PumpToConsumer/wake_p99_ns"));
    std::printf("latency: pump, completion to next post %.0f (%.0f), of which after the consumer "
                "%.0f (%.0f)\n",
                c("PumpToConsumer/gap_p50_ns"), c("PumpToConsumer/gap_p99_ns"),
                c("PumpToConsumer/post_p50_ns"), c("PumpToConsumer/post_p99_ns"));
    // The gap holds the pumping thread's wake-up, which no pump that waits for its read can
    // avoid: set against the microframe, the wake-up alone is the floor.
    std::printf("latency: a bare wake-up alone is %.3f of a microframe at p99, %.3f at the "
                "median\n",
                c("PumpToConsumer/wake_p99_ns") / microframeNs,
                c("PumpToConsumer/wake_p50_ns") / microframeNs);
    std::printf(
        "latency: forwarder, completion to InjectTouchInput %.0f (%.0f), against a bare "
        "wake-up %.0f (%.0f); completion to the forwarder %.0f (%.0f), from there to "
        "InjectTouchInput %.0f (%.0f); completion to next post %.0f (%.0f); %.0f frames "
        "unmatched, %.0f refused\n",
        c("ForwarderToSystem/forward_p50_ns"), c("ForwarderToSystem/forward_p99_ns"),
        c("ForwarderToSystem/wake_p50_ns"), c("ForwarderToSystem/wake_p99_ns"),
        c("ForwarderToSystem/to_consumer_p50_ns"), c("ForwarderToSystem/to_consumer_p99_ns"),
        c("ForwarderToSystem/from_consumer_p50_ns"), c("ForwarderToSystem/from_consumer_p99_ns"),
        c("ForwarderToSystem/gap_p50_ns"), c("ForwarderToSystem/gap_p99_ns"),
        c("ForwarderToSystem/unmatched"), c("ForwarderToSystem/refused"));
    tavik::bench::Ratio("pump_latency_vs_bare_wakeup", c("PumpToConsumer/vs_wakeup"), "<=", 1.5);
    tavik::bench::Ratio("repost_gap_share_of_microframe",
                        c("PumpToConsumer/gap_p99_ns") / microframeNs, "<=", 0.1);
    tavik::bench::Ratio("repost_gap_vs_bare_wakeup", c("PumpToConsumer/gap_p99_vs_wakeup_p99"),
                        "<=", 1.5);
    tavik::bench::Ratio("report_to_injection_vs_two_wakeups", c("ForwarderToSystem/vs_two_wakeups"),
                        "<=", 2.0);
    return 0;
}
