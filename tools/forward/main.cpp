// tavik_forward: forwards the touch sensor's contacts to the system's touch injection.
//
// The host a touch integration would write first: the reader pumps on a thread of its own, the
// contact tracker turns every frame into injector calls, and the main thread keeps held contacts
// alive, shows a status line and stops everything in the library's order on Ctrl+C.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "host/CommandLine.h"
#include "host/Forwarder.h"
#include "host/OutputFile.h"
#include "host/Recording.h"
#include "host/InjectionCounts.h"
#include "host/Session.h"
#include "host/Text.h"
#include "orvo/pc/common/utilities/PerformanceTimer.h"
#include "tavik/TavikDeviceReader.h"
#include "tavik/TavikDeviceReaderSimulator.h"
#include "tavik/TouchInjectorWin8.h"

namespace {

using namespace tavik::host;
using orvo::pc::tavik::TavikDeviceReader;
using orvo::pc::tavik::TavikDeviceReaderSimulator;
using orvo::pc::tavik::TouchInjectorWin8;

// Set by the signal handler, read by the main loop: lock-free, so safe in a handler.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnStopSignal(int) {
    stopRequested.store(true);
}

bool IsTerminal(std::FILE* stream) {
#if defined(_WIN32)
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

// The library's simulated reader has no device, so opening and closing have nothing to do.
class SimulatedSensor : public TavikDeviceReaderSimulator {
public:
    explicit SimulatedSensor(int period) : TavikDeviceReaderSimulator(period) {}
    int Open() override { return 1; }
    int Close() override { return 1; }
    int GetFirmwareVersion(std::wstring* version) override {
        if (version == nullptr)
            return 0;
        *version = L"simulated";
        return 1;
    }
};

void Report(const std::string& problem) {
    std::fprintf(stderr, "tavik_forward: %s\n", Printable(problem).c_str());
}

double StampMs() {
    return orvo::pc::common::utilities::PerformanceTimer::GetTimeStamp();
}

} // namespace

int main(int argc, char** argv) {
    std::string error;
    const std::optional<ForwarderOptions> parsed =
        ParseForwarderOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!parsed) {
        Report(error);
        return 2;
    }
    const ForwarderOptions& options = *parsed;
    if (options.help) {
        std::fputs(ForwarderUsage().c_str(), stdout);
        return 0;
    }
    const Desktop desktop = CurrentDesktop();
    const TargetRect target = options.target.value_or(desktop.Primary());
    const std::string outside = OutsideDesktop(target, desktop);
    if (!outside.empty()) {
        Report("--rect: " + outside);
        return 2;
    }
    // Checked before the run: a recording that cannot be kept is better known at once.
    OutputFile recordFile;
    if (!options.recordPath.empty() && !recordFile.Open(options.recordPath, error)) {
        Report(error);
        return 1;
    }

    // The library's own lines go to standard error through the logger's default sink; the
    // session is judged by the injector's counts.
    std::shared_ptr<ITouchInjector> injector = TouchInjectorWin8::InitializeWin8TouchInjector();
    if (!injector) {
        std::fprintf(stderr, "tavik_forward: touch injection is unavailable: the injector could "
                             "not be initialised (it needs Windows 8 or later; a log line "
                             "above says why when the library knows)\n");
        return 1;
    }

    std::unique_ptr<orvo::pc::tavik::ITouchDeviceReader> reader;
    if (options.simulator)
        reader = std::make_unique<SimulatedSensor>(options.simulatorPeriodMs);
    else
        reader = std::make_unique<TavikDeviceReader>();
    if (reader->Open() != 1) {
        std::fprintf(stderr, "tavik_forward: no touch sensor found (nine attempts over two "
                             "seconds)\n");
        injector->Release();
        return 1;
    }
    std::wstring version;
    std::printf("firmware: %s\n", reader->GetFirmwareVersion(&version) == 1
                                      ? PrintableAscii(version).c_str()
                                      : "unknown");
    std::printf("forwarding to %s; Ctrl+C stops\n", FormatRect(target).c_str());
    std::fflush(stdout);

    TrackerSettings settings;
    settings.target = target;
    Forwarder forwarder(*injector, settings, &StampMs);
    ReportRecorder recorder(forwarder,
                            "recorded by tavik_forward from the " +
                                std::string(options.simulator ? "simulated reader" : "sensor"),
                            &StampMs);
    ITouchQueueInteraction& consumer =
        options.recordPath.empty() ? static_cast<ITouchQueueInteraction&>(forwarder) : recorder;
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);

    const bool showStatus = options.status && IsTerminal(stdout);
    const auto start = std::chrono::steady_clock::now();
    auto lastStatus = start;
    bool timeUp = false;
    // An unplugged sensor ends its contacts; forwarding resumes once it is back.
    PumpThread pump(*reader, consumer, [&forwarder] {
        forwarder.EndAll();
        std::fprintf(stderr,
                     "\ntavik_forward: the sensor went away; waiting for it to come back\n");
    });
    while (!stopRequested.load() && !pump.Finished()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        forwarder.Tick();
        const auto now = std::chrono::steady_clock::now();
        if (options.seconds > 0 &&
            std::chrono::duration<double>(now - start).count() >= options.seconds) {
            timeUp = true;
            break;
        }
        if (showStatus && now - lastStatus >= std::chrono::seconds(1)) {
            ForwarderStats stats = forwarder.Stats();
            stats.recentLatency = forwarder.TakeRecentLatency();
            stats.injection = CountsOf(*injector);
            std::printf("\r%s ", StatusLine(stats).c_str());
            std::fflush(stdout);
            lastStatus = now;
        }
    }
    const bool sensorFailed = pump.Finished() && !stopRequested.load() && !timeUp;
    const int pumpResult = StopForwarding(pump, forwarder, *injector, *reader);

    ForwarderStats stats = forwarder.Stats();
    stats.injection = CountsOf(*injector);
    std::printf("%s%s\n", showStatus ? "\n" : "", SummaryLine(stats).c_str());
    std::fflush(stdout);
    int status = 0;
    if (!options.recordPath.empty()) {
        if (recordFile.Commit(recorder.Text(), error)) {
            std::printf("recorded: %llu reports to %s\n",
                        static_cast<unsigned long long>(recorder.RecordedReports()),
                        Printable(options.recordPath).c_str());
        } else {
            Report(error);
            status = 1;
        }
        if (recorder.UnrecordedReports() > 0) {
            Report("the recording stopped at the longest gesture file; " +
                   std::to_string(recorder.UnrecordedReports()) + " reports are not in it");
            status = 1;
        }
    }
    const std::string problems = ForwardingProblems(stats);
    if (!problems.empty()) {
        Report(problems);
        status = 1;
    }
    if (sensorFailed) {
        Report("the sensor stopped delivering (PumpData returned " + std::to_string(pumpResult) +
               ")");
        status = 1;
    }
    return status;
}
