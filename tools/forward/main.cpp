// tavik_forward: forwards the touch sensor's contacts to the system's touch injection.
//
// The host a touch integration would write first. The session (tools/host/Session.h) does the
// work: the reader pumps on a thread of its own, the contact tracker turns every frame into
// injector calls, display changes are followed. This file is the program around it: options,
// the monitor list, the main loop with its status line, Ctrl+C, and the calibration window on
// Windows.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <io.h>

#include "forward/CalibrationWindow.h"
#else
#include <unistd.h>
#endif

#include "host/CommandLine.h"
#include "host/Monitors.h"
#include "host/Session.h"
#include "host/Text.h"
#include "orvo/pc/common/utilities/PerformanceTimer.h"
#include "tavik/TavikDeviceReaderSimulator.h"

namespace {

using namespace tavik::host;
using orvo::pc::tavik::TavikDeviceReaderSimulator;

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

double StampMs() {
    return orvo::pc::common::utilities::PerformanceTimer::GetTimeStamp();
}

const char* Environment(const char* name) {
    return std::getenv(name);
}

// Until Ctrl+C, --seconds or the session's own end; a status line once a second.
void Forward(Session& session, const ForwarderOptions& options) {
    const bool showStatus = options.status && IsTerminal(stdout) && !options.session.calibrate;
    const auto start = std::chrono::steady_clock::now();
    auto lastStatus = start;
    while (!stopRequested.load() && !session.Finished()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        session.Tick();
        const auto now = std::chrono::steady_clock::now();
        if (options.seconds > 0 &&
            std::chrono::duration<double>(now - start).count() >= options.seconds)
            break;
        if (showStatus && now - lastStatus >= std::chrono::seconds(1)) {
            session.ShowStatus();
            lastStatus = now;
        }
    }
}

#if defined(_WIN32)
// The calibration's targets in a full-screen window; its message loop drives the session's ticks.
void Calibrate(Session& session) {
    std::string error;
    const bool shown = tavik::forward::RunCalibrationWindow(
        [&session] {
            session.Tick();
            return session.Calibration()->Screen();
        },
        [&session] { session.Calibration()->Cancel(); }, error);
    if (!shown) {
        session.Say("the calibration window could not be shown (" + error +
                    "); follow the lines here instead");
        Forward(session, ForwarderOptions{});
    }
}
#endif

} // namespace

int main(int argc, char** argv) {
    std::string error;
    const std::optional<ForwarderOptions> parsed =
        ParseForwarderOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!parsed) {
        std::fprintf(stderr, "tavik_forward: %s\n", Printable(error).c_str());
        return 2;
    }
    const ForwarderOptions& options = *parsed;
    if (options.help) {
        std::fputs(ForwarderUsage().c_str(), stdout);
        return 0;
    }
    if (options.listMonitors) {
        std::fputs(FormatMonitorList(CurrentMonitors(), CurrentDesktop()).c_str(), stdout);
        return 0;
    }

    SessionPlan plan;
    if (!PlanSession(options.session, &Environment, plan, error)) {
        std::fprintf(stderr, "tavik_forward: %s\n", Printable(error).c_str());
        return 2;
    }
    plan.waitSeconds = options.waitSeconds;
    plan.source = options.simulator ? "the simulated reader" : "the sensor";
    SessionParts parts;
    parts.clock = &StampMs;
    if (options.simulator) {
        const int period = options.simulatorPeriodMs;
        parts.makeReader = [period] { return std::make_unique<SimulatedSensor>(period); };
    }
    Session session(plan, parts, std::cout, std::cerr);
    if (!session.Prepare())
        return session.ExitStatus();
    const ScreenTarget screen = session.Screen();
    TouchMapping mapping;
    mapping.orientation = plan.settings.orientation;
    if (plan.settings.calibration && !plan.calibrate)
        mapping.calibration = plan.settings.calibration->map;
    std::printf("%s %s, %s (%s); Ctrl+C stops\n",
                plan.calibrate ? "calibrating" : "forwarding to", screen.name.c_str(),
                FormatRect(screen.rect).c_str(),
                DescribeMapping(mapping, plan.settings.calibration
                                             ? plan.settings.calibration->residualPx
                                             : 0.0)
                    .c_str());
    std::fflush(stdout);
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    if (!session.Start())
        return session.ExitStatus();
#if defined(_WIN32)
    if (plan.calibrate)
        Calibrate(session);
    else
        Forward(session, options);
#else
    Forward(session, options);
#endif
    return session.Finish();
}
