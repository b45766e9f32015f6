// What the whole forwarding path costs at the sensor's rate: the CPU time of every thread of the
// process (getrusage), the reader's pump, the forwarder, the injector's hand-over and delivery
// and the pool, less the simulated sensor's own thread, per report, for 1, 5, 10 and 20 contacts
// at 1,000, 8,000 and 16,000 reports a second.
//
// Beside each cell, the same reports drive only the wake-ups no such path can avoid: a thread
// blocked on an event (as the pump waits for its read) woken once a report, which submits an empty
// callback to the pool once a delivery (as many as the cell's path made). Their CPU per report is
// the floor; forward_cpu_vs_wakeups sets the path against it at 10 contacts and 8,000 reports a
// second, in rounds that take turns, so that both meet the machine in the same state.
//
// The sensor sends as a sensor does: on time whether or not a read is waiting (the device keeps a
// few reports meanwhile, and drops the oldest when full); the table says how many it dropped.
// The table also says how many deliveries (pool submissions) and InjectTouchInput calls the path
// made a frame: where frames come faster than the system takes them, a delivery takes every frame
// queued meanwhile at once. A last run shows that with a system that takes 0.1 ms a call.
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/ThreadPool.h>
#include <tavik_win32/sim/Usb.h>
#include <tavik_win32/sim/User32.h>

#include "BenchSupport.h"
#include "SimulatedCalls.h"
#include "host/Forwarder.h"
#include "host/Session.h"
#include "input/TouchReport.h"
#include "tavik/TavikDeviceReader.h"
#include "tavik/TouchInjectorWin8.h"

namespace {

using tavik::bench::Clock;
namespace report = orvo::pc::tavik::report;

constexpr uint8_t sensorPipe = 0x81;
constexpr int contactCounts[] = {1, 5, 10, 20};
constexpr int rates[] = {1000, 8000, 16000};
const double chunkSeconds = tavik::bench::Smoke() ? 0.03 : 0.25;
const int ratioRounds = tavik::bench::Sized(5, 1);
// Reports sent before a chunk is measured: the pump, the pool and the system are under way.
constexpr int warmupReports = 64;

// The reports of frame `f`: `contacts` touching contacts, all moving, four records a report.
std::vector<std::vector<uint8_t>> FrameReports(int f, int contacts) {
    std::vector<report::RawRecord> records;
    for (int c = 0; c < contacts; ++c)
        records.push_back(report::RawRecord{0x01, static_cast<uint8_t>(c + 1),
                                            static_cast<uint16_t>(1000 + 1500 * c + 16 * (f % 512)),
                                            static_cast<uint16_t>(2000 + 1200 * c + 8 * (f % 512)),
                                            0x40, 0x40, 0x20});
    return report::EncodeFrame(records.data(), records.size());
}

std::vector<std::vector<uint8_t>> Stream(int contacts, size_t reports) {
    std::vector<std::vector<uint8_t>> stream;
    for (int f = 0; stream.size() < reports; ++f)
        for (std::vector<uint8_t>& r : FrameReports(f, contacts))
            stream.push_back(std::move(r));
    stream.resize(reports);
    return stream;
}

// CPU time of the process less that of the calling thread (the sensor's), from construction on.
class PathCpu {
public:
    PathCpu()
        : process(tavik::bench::ProcessCpuNs()), player(tavik::bench::ThreadCpuNs()),
          start(Clock::now()) {}
    double Ns() const {
        return (tavik::bench::ProcessCpuNs() - process) - (tavik::bench::ThreadCpuNs() - player);
    }
    double Seconds() const { return tavik::bench::Nanoseconds(start, Clock::now()) * 1e-9; }

private:
    double process;
    double player;
    Clock::time_point start;
};

// Sends `stream` from `from` on at `rate` reports a second, on time.
template <typename Sender>
void Send(const std::vector<std::vector<uint8_t>>& stream, size_t from, size_t to, int rate,
          Sender send) {
    tavik::bench::Pacer pacer(std::chrono::nanoseconds(1000000000LL / rate));
    for (size_t r = from; r < to; ++r) {
        pacer.Wait();
        send(stream[r]);
    }
}

struct PathRun {
    double cpuPerReportNs = 0;
    double coreShare = 0;    // of one processor, over the chunk's time
    double achievedRate = 0; // reports a second the sensor sent
    double deliveriesPerFrame = 0;
    double callsPerFrame = 0;
    double deliveriesPerReport = 0;
    size_t dropped = 0;
    size_t refused = 0;
};

// The library's path: reader, forwarder, injector, for `reports` reports at `rate`.
PathRun RunPath(int contacts, int rate, size_t reports, double callMs = 0.0) {
    tavik::sim::Reset();
    tavik::sim::SetTouchInjectionRecording(false);
    tavik::sim::UsbDevice device =
        tavik::sim::AttachUsbDevice(tavik::sim::TouchSensorDescription());
    PathRun run;
    orvo::pc::tavik::TavikDeviceReader reader;
    std::shared_ptr<orvo::pc::tavik::ITouchInjector> injector =
        orvo::pc::tavik::TouchInjectorWin8::InitializeWin8TouchInjector();
    if (reader.Open() != 1 || !injector)
        return run;
    tavik::sim::SetInjectTouchInputDuration(callMs);
    const std::vector<std::vector<uint8_t>> stream = Stream(contacts, warmupReports + reports);
    const tavik::host::TrackerSettings settings;
    tavik::host::Forwarder forwarder(*injector, settings, [] { return tavik::sim::NowMs(); });
    const auto send = [&](const std::vector<uint8_t>& r) { device.QueueReport(sensorPipe, r); };
    {
        tavik::host::PumpThread pump(reader, forwarder);
        device.WaitForPendingReads(1);
        Send(stream, 0, warmupReports, rate, send);
        // The warm-up's last frame through before the count starts.
        while (reader.ReportsRead() + device.ReportsDropped() < warmupReports)
            std::this_thread::yield();
        tavik::sim::WaitForThreadPoolIdle();
        const size_t submissions = tavik::sim::ThreadPoolSubmissions();
        const uint64_t calls = tavik::sim::TouchInjectionCounters().injectCalls;
        const uint64_t framesBefore = reader.FramesDelivered();
        const size_t droppedBefore = device.ReportsDropped();
        const PathCpu cpu;
        Send(stream, warmupReports, stream.size(), rate, send);
        const double sendSeconds = cpu.Seconds();
        const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(5);
        while (reader.ReportsRead() + device.ReportsDropped() < stream.size() &&
               Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        tavik::sim::WaitForThreadPoolIdle();
        const double ns = cpu.Ns();
        const double seconds = cpu.Seconds();
        const double frames = static_cast<double>(reader.FramesDelivered() - framesBefore);
        run.cpuPerReportNs = ns / static_cast<double>(reports);
        run.coreShare = ns * 1e-9 / seconds;
        run.achievedRate = static_cast<double>(reports) / sendSeconds;
        const double deliveries =
            static_cast<double>(tavik::sim::ThreadPoolSubmissions() - submissions);
        run.deliveriesPerFrame = frames > 0 ? deliveries / frames : 0;
        run.deliveriesPerReport = deliveries / static_cast<double>(reports);
        run.callsPerFrame =
            frames > 0
                ? static_cast<double>(tavik::sim::TouchInjectionCounters().injectCalls - calls) /
                      frames
                : 0;
        run.dropped = device.ReportsDropped() - droppedBefore;
        pump.Stop();
        tavik::sim::SetInjectTouchInputDuration(0);
        forwarder.EndAll();
        tavik::sim::WaitForThreadPoolIdle();
        run.refused = static_cast<size_t>(forwarder.Stats().Refused());
        tavik::host::StopForwarding(pump, forwarder, *injector, reader);
    }
    tavik::sim::WaitForThreadPoolIdle();
    injector.reset();
    tavik::sim::Reset();
    return run;
}

VOID CALLBACK Nothing(PTP_CALLBACK_INSTANCE, PVOID) {}

// The floor: a thread woken through an event once a report, submitting an empty callback to the
// pool `deliveriesPerReport` times a report. CPU per report, as RunPath counts it.
double RunWakeUps(int rate, size_t reports, double deliveriesPerReport) {
    tavik::sim::Reset();
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<size_t> sent{0};
    std::atomic<size_t> taken{0};
    std::atomic<bool> stop{false};
    const size_t total = warmupReports + reports;
    std::thread waiter([&] {
        double owed = 0;
        size_t last = 0;
        for (;;) {
            WaitForSingleObject(event, INFINITE);
            ResetEvent(event);
            if (stop.load())
                break;
            // A wake-up that finds reports sent since the last one takes them all, as the pump
            // finds the device's buffered reports.
            const size_t now = sent.load();
            owed += deliveriesPerReport * static_cast<double>(now - last);
            last = now;
            for (; owed >= 1.0; owed -= 1.0)
                TrySubmitThreadpoolCallback(&Nothing, nullptr, nullptr);
            taken.store(now);
        }
    });
    const std::vector<std::vector<uint8_t>> none(total);
    const auto send = [&](const std::vector<uint8_t>&) {
        sent.fetch_add(1);
        SetEvent(event);
    };
    Send(none, 0, warmupReports, rate, send);
    while (taken.load() < warmupReports)
        std::this_thread::yield();
    tavik::sim::WaitForThreadPoolIdle();
    const PathCpu cpu;
    Send(none, warmupReports, total, rate, send);
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(5);
    while (taken.load() < total && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    tavik::sim::WaitForThreadPoolIdle();
    const double ns = cpu.Ns();
    stop.store(true);
    SetEvent(event);
    waiter.join();
    CloseHandle(event);
    tavik::sim::Reset();
    return ns / static_cast<double>(reports);
}

} // namespace

int main() {
    // The sensor's thread keeps its time to the microsecond: no timer slack on its sleeps.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const tavik::bench::SimulatedCalls simulated = tavik::bench::MeasureSimulatedCalls();

    std::printf("scale: CPU per report of the whole path (every thread, less the simulated "
                "sensor's), in us, and its share of one processor; beside it the bare wake-ups' "
                "floor\n");
    std::printf("scale: %-9s %6s %10s %8s %10s %12s %10s %9s %8s\n", "contacts", "rate",
                "us/report", "core", "floor us", "path/floor", "deliv/frm", "calls/frm", "dropped");
    for (const int contacts : contactCounts) {
        for (const int rate : rates) {
            const auto reports = static_cast<size_t>(rate * chunkSeconds);
            const PathRun path = RunPath(contacts, rate, reports);
            const double floorNs = RunWakeUps(rate, reports, path.deliveriesPerReport);
            std::printf("scale: %-9d %6d %10.1f %7.1f%% %10.1f %12.2f %10.2f %9.2f %8zu%s\n",
                        contacts, rate, path.cpuPerReportNs * 1e-3, 100.0 * path.coreShare,
                        floorNs * 1e-3, floorNs > 0 ? path.cpuPerReportNs / floorNs : 0.0,
                        path.deliveriesPerFrame, path.callsPerFrame, path.dropped,
                        path.refused != 0 ? "  (refusals!)" : "");
        }
    }

    // The ratio: path and floor in turns at 10 contacts, 8,000 reports a second.
    constexpr int ratioContacts = 10;
    constexpr int ratioRate = 8000;
    const auto reports = static_cast<size_t>(ratioRate * chunkSeconds);
    std::vector<double> ratios;
    std::vector<double> pathNs;
    std::vector<double> floorNs;
    double deliveriesPerReport = 0;
    for (int round = 0; round < ratioRounds; ++round) {
        const PathRun path = RunPath(ratioContacts, ratioRate, reports);
        const double floor = RunWakeUps(ratioRate, reports, path.deliveriesPerReport);
        pathNs.push_back(path.cpuPerReportNs);
        floorNs.push_back(floor);
        ratios.push_back(floor > 0 ? path.cpuPerReportNs / floor : 0.0);
        deliveriesPerReport = path.deliveriesPerReport;
    }
    const double path = tavik::bench::Percentile(pathNs, 0.5);
    const double floor = tavik::bench::Percentile(floorNs, 0.5);
    const double simulatedPerReport =
        simulated.PerReport() + deliveriesPerReport * simulated.PerDelivery();
    std::printf("scale: at %d contacts and %d reports a second, %d rounds: the path %.1f us a "
                "report, the wake-ups %.1f (medians)\n",
                ratioContacts, ratioRate, ratioRounds, path * 1e-3, floor * 1e-3);
    tavik::bench::PrintSimulatedCalls("scale", simulated);
    std::printf("scale: of the path's CPU a report, the simulated machine's calls are about %.1f "
                "us (%.0f%%): %.2f deliveries a report\n",
                simulatedPerReport * 1e-3, path > 0 ? 100.0 * simulatedPerReport / path : 0.0,
                deliveriesPerReport);

    // A system that takes 0.1 ms a call, frames of one contact every 62.5 us.
    const PathRun slow = RunPath(1, 16000, static_cast<size_t>(16000 * chunkSeconds), 0.1);
    std::printf("scale: 1 contact at 16000 reports a second, every call taking 0.1 ms: %.2f "
                "deliveries and %.2f calls a frame, %.1f us a report, %.1f%% of a processor\n",
                slow.deliveriesPerFrame, slow.callsPerFrame, slow.cpuPerReportNs * 1e-3,
                100.0 * slow.coreShare);

    tavik::bench::Ratio("forward_cpu_vs_wakeups", tavik::bench::Percentile(ratios, 0.5), "<=", 1.5);
    return 0;
}
