// How long a report takes on its way, at the sensor's rate, against the wake-up of a thread that
// every step of that way needs at least once:
// - the bare wake-up: a read of a thread's own completes on a second simulated sensor, and the
//   thread, blocked on the read's event in WaitForSingleObject, returns: the pump's wake-up and
//   nothing else;
// - PumpToConsumer: the library's reader pumps a simulated sensor on a thread of its own; from
//   each read's completion to the consumer's call (the pump's wake-up, its overlapped-result
//   query, decoding, the consumer call): the excess over the bare wake-up is what the pump and
//   the decoder add to each report, set against the 125 µs of a USB microframe; from each
//   completion to the post of the next read (whose 99th percentile is also set against the bare
//   wake-up's: the floor of a pump that sleeps between reports);
// - ForwarderToSystem: the forwarder behind the same reader, with the library's injector, ten
//   moving contacts (frames of three reports) and now and then an eleventh finger that touches
//   and lifts; from each frame's last report's completion to the InjectTouchInput call that
//   carries it, which needs two wake-ups: the pumping thread's, and a pool thread's, against the
//   bare wake-up beside each report and a bare pool wake-up (an empty callback submitted, from
//   the call to the callback) beside each frame, each woken as often as the thread it stands for.
//   The pumping thread's allocations are counted over every frame of every repetition.
// The machine stamps completions, posts and InjectTouchInput calls through its observers, on the
// thread that takes the step, in real time. Reports come at 8,000 a second, each to a pump that
// is waiting, and each takes turns with a bare wake-up (which goes first alternates), so that
// both sides of a ratio meet the machine in the same state: on a virtual machine the cost of a
// wake-up drifts with the host's load from one moment to the next, with how long the thread
// woken has slept, and from one processor to another: the pumping thread and the bare waiter,
// two threads, share one processor, the idlest when the repetition starts (the pool's wake-ups,
// path and bare, wake the same workers).
// What the pump adds to a report is the median of each report's latency less the bare wake-up
// beside it.
#include <atomic>
#include <memory>
#include <mutex>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/ThreadPool.h>
#include <tavik_win32/sim/Usb.h>
#include <tavik_win32/sim/User32.h>

#include "BenchSupport.h"
#include "SimulatedCalls.h"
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
constexpr double microframeNs = 125000.0;
// 8,000 reports a second.
constexpr std::chrono::nanoseconds reportPeriod{125000};
const int pumpReports = tavik::bench::Sized(4000, 200);
const int forwardedFrames = tavik::bench::Sized(1500, 100);
// Frames left out of the forwarder's allocation count at the start of each repetition, while
// its vectors find their size.
constexpr int warmupFrames = 50;
constexpr int pumpContacts = 4;
constexpr int forwardedContacts = 10;
// Every this many frames the eleventh finger is down for one frame.
constexpr int extraEvery = 16;

// Raw sensor x of contact `c` in frame `f`: every frame moves every contact, and contact 0's
// position tells the frames of the last 400 apart.
uint16_t RawX(int c, int f) {
    return static_cast<uint16_t>(2000 + 2600 * c + 40 * (f % 400));
}
uint16_t RawY(int c, int f) {
    return static_cast<uint16_t>(3000 + 2400 * c + 24 * (f % 400));
}

// The reports of frame `f` with `contacts` touching contacts, four records a report.
std::vector<std::vector<uint8_t>> FrameReports(int f, int contacts) {
    std::vector<report::RawRecord> records;
    for (int c = 0; c < contacts; ++c)
        records.push_back(report::RawRecord{0x01, static_cast<uint8_t>(c + 1), RawX(c, f),
                                            RawY(c, f), 0x40, 0x40, 0x20});
    return report::EncodeFrame(records.data(), records.size());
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

// A thread woken on demand as the pump is: blocked in WaitForSingleObject on the event of a read
// it posted on a sensor of its own (a second simulated one, opened after the reader's), which the
// player completes with an empty report. Each wake-up is timed as the pump's latency is, from
// the completion the machine's read observer stamps to the thread's return from the wait; it
// posts its next read after the stamp, as the pump does after the consumer's call.
class BareWaiter {
public:
    BareWaiter(size_t wakeUps, int cpu)
        : device(tavik::sim::AttachUsbDevice(tavik::sim::TouchSensorDescription(1))),
          event(CreateEventW(nullptr, TRUE, FALSE, nullptr)), woke(wakeUps) {
        completed.reserve(wakeUps + 8);
        device.SetReadObserver([this](tavik::sim::ReadStep step, uint8_t) {
            if (step == tavik::sim::ReadStep::Completed)
                completed.push_back(Clock::now());
        });
        opened = device.OpenWinUsb(&file, &usb) != FALSE;
        thread = std::thread([this, cpu] {
            tavik::bench::PinThisThread(cpu);
            for (size_t i = 0; i < woke.size() && opened; ++i) {
                overlapped = OVERLAPPED{};
                overlapped.hEvent = event;
                ResetEvent(event);
                ULONG transferred = 0;
                WinUsb_ReadPipe(usb, sensorPipe, buffer, sizeof buffer, &transferred, &overlapped);
                WaitForSingleObject(event, INFINITE);
                woke[i] = Clock::now();
                DWORD length = 0;
                WinUsb_GetOverlappedResult(usb, &overlapped, &length, FALSE);
                done.store(i + 1);
            }
        });
    }
    BareWaiter(const BareWaiter&) = delete;
    BareWaiter& operator=(const BareWaiter&) = delete;
    ~BareWaiter() {
        while (opened && next < woke.size())
            Wake();
        thread.join();
        device.SetReadObserver(nullptr);
        if (opened) {
            WinUsb_Free(usb);
            CloseHandle(file);
        }
        CloseHandle(event);
        device.Unplug();
    }

    void Wake() {
        if (!opened)
            return;
        device.WaitForPendingReads(1);
        ++next;
        device.QueueReport(sensorPipe, std::vector<uint8_t>());
    }
    std::vector<double> Samples() {
        while (done.load() < next)
            std::this_thread::yield();
        std::vector<double> samples;
        for (size_t i = 0; i < next && i < completed.size(); ++i)
            samples.push_back(Nanoseconds(completed[i], woke[i]));
        return samples;
    }

private:
    tavik::sim::UsbDevice device;
    HANDLE event;
    HANDLE file = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE usb = INVALID_HANDLE_VALUE;
    bool opened = false;
    OVERLAPPED overlapped{};
    UCHAR buffer[64] = {};
    std::vector<Clock::time_point> completed;
    std::vector<Clock::time_point> woke;
    size_t next = 0;
    std::atomic<size_t> done{0};
    std::thread thread;
};

// A pool worker woken on demand by an empty callback, each wake-up stamped from the submission
// to the callback.
class BarePoolWaker {
public:
    explicit BarePoolWaker(size_t wakeUps) : submitted(wakeUps), ran(wakeUps) {}
    void Wake() {
        tavik::sim::WaitForThreadPoolIdle();
        Slot& slot = ran[next];
        submitted[next++] = Clock::now();
        TrySubmitThreadpoolCallback(&Stamp, &slot, nullptr);
    }
    std::vector<double> Samples() {
        tavik::sim::WaitForThreadPoolIdle();
        std::vector<double> samples;
        for (size_t i = 0; i < next; ++i)
            samples.push_back(Nanoseconds(submitted[i], ran[i].at));
        return samples;
    }

private:
    struct Slot {
        Clock::time_point at;
    };
    static VOID CALLBACK Stamp(PTP_CALLBACK_INSTANCE, PVOID context) {
        static_cast<Slot*>(context)->at = Clock::now();
    }
    std::vector<Clock::time_point> submitted;
    std::vector<Slot> ran;
    size_t next = 0;
};

// Plays the reports paced at 8,000 a second, each once the pump has a read waiting for it, each
// beside a bare wake-up; with `pool`, a bare pool wake-up follows the first report of each frame
// (`firsts[r]`: report r starts a frame) in a slot of its own, away from the frame's delivery. A
// frame's slots share its time evenly.
void Play(tavik::sim::UsbDevice& device, const std::vector<std::vector<uint8_t>>& reports,
          BareWaiter& waiter, BarePoolWaker* pool = nullptr,
          const std::vector<bool>* firsts = nullptr) {
    tavik::bench::Pacer pacer(reportPeriod / 2);
    std::chrono::nanoseconds step = reportPeriod / 2;
    for (size_t r = 0; r < reports.size(); ++r) {
        const bool first = pool != nullptr && (*firsts)[r];
        if (first) {
            size_t end = r + 1;
            while (end < reports.size() && !(*firsts)[end])
                ++end;
            const auto count = static_cast<int64_t>(end - r);
            step = reportPeriod * count / (2 * count + 1);
        }
        for (int turn = 0; turn < 2; ++turn) {
            pacer.Wait(step);
            if ((turn == 0) == (r % 2 == 0)) {
                device.WaitForPendingReads(1);
                device.QueueReport(sensorPipe, reports[r]);
            } else {
                waiter.Wake();
            }
        }
        if (first) {
            pacer.Wait(step);
            pool->Wake();
        }
    }
}

// The processor of the pumping thread and its bare waiter, chosen anew for each repetition.
int pumpCpu = -1;

// The median of the differences of the samples taken side by side.
double PairedExcess(const std::vector<double>& path, const std::vector<double>& floor) {
    std::vector<double> differences;
    for (size_t i = 0; i < path.size() && i < floor.size(); ++i)
        differences.push_back(path[i] - floor[i]);
    return tavik::bench::Percentile(differences, 0.5);
}

// The same where the side that goes first alternates, the path in even pairs (as Play takes
// them): the median of each order's differences apart, then their mean. The side that goes first
// is woken differently from the one that follows (by some 10 µs on a virtual machine), so the
// differences fall in two heaps, one on each side of the path's own excess, and a median over
// both lands anywhere in the gap between them.
double AlternatingPairedExcess(const std::vector<double>& path, const std::vector<double>& floor) {
    std::vector<double> pathFirst;
    std::vector<double> floorFirst;
    for (size_t i = 0; i < path.size() && i < floor.size(); ++i)
        (i % 2 == 0 ? pathFirst : floorFirst).push_back(path[i] - floor[i]);
    if (pathFirst.empty() || floorFirst.empty())
        return PairedExcess(path, floor);
    return (tavik::bench::Percentile(pathFirst, 0.5) + tavik::bench::Percentile(floorFirst, 0.5)) /
           2.0;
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

// The moment the pump hands each completed transfer to the decoder.
void StampDecode(void* context, const uint8_t*, size_t) {
    static_cast<std::vector<Clock::time_point>*>(context)->push_back(Clock::now());
}

void PumpToConsumer(benchmark::State& state) {
    tavik::sim::Reset();
    tavik::sim::UsbDevice device =
        tavik::sim::AttachUsbDevice(tavik::sim::TouchSensorDescription());
    std::vector<std::vector<uint8_t>> reports;
    for (int f = 0; f < pumpReports; ++f)
        reports.push_back(FrameReports(f, pumpContacts).front());
    for (auto _ : state) {
        TavikDeviceReader reader;
        if (!OpenReader(state, reader))
            break;
        pumpCpu = tavik::bench::IdlestCpu();
        ReadTimes times(reports.size());
        times.Observe(device);
        std::vector<Clock::time_point> decoding;
        decoding.reserve(reports.size() + 8);
        reader.SetReportObserver(&StampDecode, &decoding);
        StampingConsumer consumer(reports.size());
        BareWaiter waiter(reports.size(), pumpCpu);
        reader.SetPumpingDataStatus(1);
        std::thread pump([&] {
            tavik::bench::PinThisThread(pumpCpu);
            reader.PumpData(&consumer);
        });
        Play(device, reports, waiter);
        while (consumer.calls.load() < reports.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        reader.SetPumpingDataStatus(0);
        pump.join();
        reader.Close();
        device.SetReadObserver(nullptr);

        std::vector<double> latency;
        std::vector<double> decode;
        for (size_t i = 0; i < consumer.stamps.size() && i < times.completed.size(); ++i) {
            latency.push_back(Nanoseconds(times.completed[i], consumer.stamps[i]));
            if (i < decoding.size())
                decode.push_back(Nanoseconds(decoding[i], consumer.stamps[i]));
        }
        const std::vector<double> wakeUps = waiter.Samples();
        const std::vector<double> gaps = times.RepostGaps(reports.size());
        const double pumpNs = tavik::bench::Summarise(state, "pump", latency);
        const double wakeNs = tavik::bench::Summarise(state, "wake", wakeUps);
        tavik::bench::Summarise(state, "gap", gaps);
        tavik::bench::Summarise(state, "decode", decode);
        state.SetIterationTime(pumpNs * 1e-9);
        tavik::bench::SetRatio(state, "vs_wakeup", pumpNs, wakeNs);
        state.counters["excess_ns"] = AlternatingPairedExcess(latency, wakeUps);
        // The pump that sleeps between reports cannot repost faster than it is woken: the gap's
        // tail against the wake-up's tail, both of this repetition.
        tavik::bench::SetRatio(state, "gap_p99_vs_wakeup_p99", tavik::bench::Percentile(gaps, 0.99),
                               tavik::bench::Percentile(wakeUps, 0.99));
    }
    tavik::sim::Reset();
}

// The pumping thread's allocations over the frames of every repetition past their warm-up: the
// program's own, and apart those the simulated machine made inside its calls.
tavik::bench::AllocationTally pumpingAllocations;
tavik::bench::AllocationTally forwarderAllocations;
uint64_t simulatedAllocations = 0;

// The forwarder as the pump's consumer, with each batch stamped on its way in and the pumping
// thread's allocations counted: in the forwarder, and in the pump and decoder between calls.
class StampedForwarder : public orvo::pc::tavik::ITouchQueueInteraction {
public:
    StampedForwarder(tavik::host::Forwarder& target, size_t batches) : forwarder(target) {
        stamps.reserve(batches + 8);
    }
    void EnqueueTouchEvents(std::vector<TouchEvent>& batch) override {
        stamps.push_back(Clock::now());
        if (stamps.size() == 1)
            tavik::bench::PinThisThread(pumpCpu);
        const uint64_t arrived = tavik::bench::ThreadOwnAllocations();
        const uint64_t simulated = tavik::bench::ThreadSimulatedAllocations();
        if (counting) {
            pumpingAllocations.Add(arrived - left);
            simulatedAllocations += simulated - leftSimulated;
        }
        forwarder.EnqueueTouchEvents(batch);
        left = tavik::bench::ThreadOwnAllocations();
        leftSimulated = tavik::bench::ThreadSimulatedAllocations();
        if (counting) {
            forwarderAllocations.Add(left - arrived);
            simulatedAllocations += leftSimulated - simulated;
        }
        // From the warm-up's end on, for the rest of this pumping thread's life.
        if (!counting && stamps.size() == warmupFrames) {
            counting = true;
            tavik::bench::ClassifyThreadAllocations(true);
            left = tavik::bench::ThreadOwnAllocations();
            leftSimulated = tavik::bench::ThreadSimulatedAllocations();
        }
    }
    bool DequeueTouchEvents(std::vector<TouchEvent>& batch) override {
        return forwarder.DequeueTouchEvents(batch);
    }

    tavik::host::Forwarder& forwarder;
    std::vector<Clock::time_point> stamps;
    bool counting = false;
    uint64_t left = 0;
    uint64_t leftSimulated = 0;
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
    tavik::sim::SetTouchInjectionRecording(false);
    tavik::sim::UsbDevice device =
        tavik::sim::AttachUsbDevice(tavik::sim::TouchSensorDescription());
    // Each frame's reports, and the index of its last one among all.
    std::vector<std::vector<uint8_t>> reports;
    std::vector<bool> firsts;
    std::vector<size_t> lastReport;
    for (int f = 0; f < forwardedFrames; ++f) {
        const int contacts = forwardedContacts + (f % extraEvery == extraEvery / 2 ? 1 : 0);
        bool first = true;
        for (std::vector<uint8_t>& r : FrameReports(f, contacts)) {
            firsts.push_back(first);
            first = false;
            reports.push_back(std::move(r));
        }
        lastReport.push_back(reports.size() - 1);
    }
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
        pumpCpu = tavik::bench::IdlestCpu();
        ReadTimes times(reports.size());
        times.Observe(device);
        InjectionTimes injections(lastReport.size());
        BareWaiter waiter(reports.size(), pumpCpu);
        BarePoolWaker poolWaker(lastReport.size());
        StampedForwarder consumer(forwarder, lastReport.size());
        {
            tavik::host::PumpThread pump(reader, consumer);
            Play(device, reports, waiter, &poolWaker, &firsts);
            const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(5);
            while (injections.count.load() < lastReport.size() && Clock::now() < giveUp)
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
        std::vector<double> besideLatency; // the two bare wake-ups beside each frame
        std::vector<double> toConsumer;
        std::vector<double> fromConsumer;
        const std::vector<double> wakeUps = waiter.Samples();
        const std::vector<double> poolWakeUps = poolWaker.Samples();
        size_t cursor = 0;
        size_t unmatched = 0;
        for (size_t f = 0; f < lastReport.size(); ++f) {
            const int frame = static_cast<int>(f);
            const tavik::host::ScreenPoint expected = tavik::host::MapToScreen(
                settings.target, RawX(0, frame) / 32768.0, RawY(0, frame) / 32768.0);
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
            const size_t last = lastReport[f];
            if (f == 0 || last >= times.completed.size() || f >= consumer.stamps.size())
                continue;
            latency.push_back(Nanoseconds(times.completed[last], injections.calls[c].at));
            besideLatency.push_back(wakeUps[last] + poolWakeUps[f]);
            toConsumer.push_back(Nanoseconds(times.completed[last], consumer.stamps[f]));
            fromConsumer.push_back(Nanoseconds(consumer.stamps[f], injections.calls[c].at));
        }
        const double forwardNs = tavik::bench::Summarise(state, "forward", latency);
        const double wakeNs = tavik::bench::Summarise(state, "wake", wakeUps);
        const double poolWakeNs = tavik::bench::Summarise(state, "pool_wake", poolWakeUps);
        tavik::bench::Summarise(state, "gap", times.RepostGaps(reports.size()));
        tavik::bench::Summarise(state, "to_consumer", toConsumer);
        tavik::bench::Summarise(state, "from_consumer", fromConsumer);
        state.SetIterationTime(forwardNs * 1e-9);
        tavik::bench::SetRatio(state, "vs_two_wakeups", forwardNs, wakeNs + poolWakeNs);
        state.counters["excess_ns"] = PairedExcess(latency, besideLatency);
        state.counters["unmatched"] = static_cast<double>(unmatched);
        const auto stats = forwarder.Stats();
        state.counters["refused"] = static_cast<double>(stats.Refused());
    }
    tavik::sim::Reset();
}

#define TAVIK_TIMED_BENCHMARK(name)                                                                \
    BENCHMARK(name)                                                                                \
        ->Iterations(1)                                                                            \
        ->Repetitions(tavik::bench::Sized(5, 1))                                                   \
        ->UseManualTime()                                                                          \
        ->ReportAggregatesOnly(true)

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
    const tavik::bench::SimulatedCalls simulated = tavik::bench::MeasureSimulatedCalls();
    std::printf("latency: 8,000 reports a second, each beside a bare wake-up; medians (p99) in "
                "ns\n");
    std::printf("latency: pump, completion to consumer %.0f (%.0f), against a bare wake-up %.0f "
                "(%.0f); each report %.0f more than the wake-up beside it (median); of it, the "
                "decoder's part (the transfer handed to the decoder "
                "to the consumer's call) %.0f (%.0f)\n",
                c("PumpToConsumer/pump_p50_ns"), c("PumpToConsumer/pump_p99_ns"),
                c("PumpToConsumer/wake_p50_ns"), c("PumpToConsumer/wake_p99_ns"),
                c("PumpToConsumer/excess_ns"), c("PumpToConsumer/decode_p50_ns"),
                c("PumpToConsumer/decode_p99_ns"));
    std::printf("latency: pump, completion to next post %.0f (%.0f)\n",
                c("PumpToConsumer/gap_p50_ns"), c("PumpToConsumer/gap_p99_ns"));
    std::printf(
        "latency: forwarder, %d contacts, frames of three reports, a frame's last report's "
        "completion to InjectTouchInput %.0f (%.0f), against a bare wake-up %.0f (%.0f) and a bare "
        "pool wake-up %.0f (%.0f); each frame %.0f more than the two beside it (median); "
        "completion to the forwarder %.0f "
        "(%.0f), from there to InjectTouchInput %.0f (%.0f); completion to next post %.0f (%.0f); "
        "%.0f frames unmatched, %.0f refused\n",
        forwardedContacts, c("ForwarderToSystem/forward_p50_ns"),
        c("ForwarderToSystem/forward_p99_ns"), c("ForwarderToSystem/wake_p50_ns"),
        c("ForwarderToSystem/wake_p99_ns"), c("ForwarderToSystem/pool_wake_p50_ns"),
        c("ForwarderToSystem/pool_wake_p99_ns"), c("ForwarderToSystem/excess_ns"),
        c("ForwarderToSystem/to_consumer_p50_ns"), c("ForwarderToSystem/to_consumer_p99_ns"),
        c("ForwarderToSystem/from_consumer_p50_ns"), c("ForwarderToSystem/from_consumer_p99_ns"),
        c("ForwarderToSystem/gap_p50_ns"), c("ForwarderToSystem/gap_p99_ns"),
        c("ForwarderToSystem/unmatched"), c("ForwarderToSystem/refused"));
    std::printf("latency: the pumping thread allocated %llu times over %llu frames in the "
                "forwarder, tracker and hand-over, %llu times in the pump and decoder; besides, "
                "%llu times inside the simulated machine's calls\n",
                static_cast<unsigned long long>(forwarderAllocations.allocations),
                static_cast<unsigned long long>(forwarderAllocations.frames),
                static_cast<unsigned long long>(pumpingAllocations.allocations),
                static_cast<unsigned long long>(simulatedAllocations));
    tavik::bench::PrintSimulatedCalls("latency", simulated);
    // The simulated calls on a report's way: the pump's, and on the forwarder's way a delivery's
    // as well (which runs its calls before InjectTouchInput's observer sees it: all but the
    // call's own work, counted whole here as an upper bound).
    const double pumpExcess = c("PumpToConsumer/excess_ns");
    const double forwardExcess = c("ForwarderToSystem/excess_ns");
    std::printf("latency: of what the pump adds to a bare wake-up, the simulated calls are %.0f "
                "ns (%.0f%%); of what the forwarding path adds to two, %.0f ns (%.0f%%)\n",
                simulated.PerReport(),
                pumpExcess > 0 ? 100.0 * simulated.PerReport() / pumpExcess : 0.0,
                simulated.PerReport() + simulated.PerDelivery(),
                forwardExcess > 0
                    ? 100.0 * (simulated.PerReport() + simulated.PerDelivery()) / forwardExcess
                    : 0.0);
    tavik::bench::Ratio("pump_latency_vs_bare_wakeup", c("PumpToConsumer/vs_wakeup"), "<=", 1.1);
    tavik::bench::Ratio("decode_share_of_microframe", pumpExcess / microframeNs, "<=", 0.01);
    tavik::bench::Ratio("repost_gap_vs_bare_wakeup", c("PumpToConsumer/gap_p99_vs_wakeup_p99"),
                        "<=", 1.5);
    tavik::bench::Info("repost_gap_share_of_microframe",
                       c("PumpToConsumer/gap_p99_ns") / microframeNs,
                       "a goal no more: its p99 holds a wake-up, which alone exceeds the budget "
                       "on a virtual machine");
    tavik::bench::Info("decode_in_pump_share_of_microframe",
                       c("PumpToConsumer/decode_p50_ns") / microframeNs,
                       "the decoder's part alone, as the pump runs it");
    tavik::bench::Ratio("report_to_injection_vs_two_wakeups", c("ForwarderToSystem/vs_two_wakeups"),
                        "<=", 1.25);
    tavik::bench::Ratio(
        "forwarder_allocations_per_frame",
        static_cast<double>(forwarderAllocations.allocations + pumpingAllocations.allocations) /
            static_cast<double>(std::max<uint64_t>(1, forwarderAllocations.frames)),
        "==", 0);
    return 0;
}
