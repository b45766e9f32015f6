// The demo: the touch forwarder on the simulated machine.
//
// A simulated sensor plays a gesture (the built-in one or a file) as reports at their times; the
// forwarding session (tools/host/Session.h, as tavik_forward runs it) reads them through the
// library's reader and injects them through the library's injector into the simulated system,
// which checks every frame as Windows does. The demo prints the firmware version, a compact
// trace, the summary line, and writes a picture of the injected trajectories. Time is the
// machine's virtual clock, moved by the demo alone: each report is queued at its time and the
// clock goes on only once the reader has taken it, so a run is the same every time; by default
// the demo also waits in real time, so that the trace comes at the gesture's own pace. With
// --calibrate it plays a person touching the calibration's targets instead, and the
// calibration's map goes to the settings file.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "demo/Trace.h"
#include "host/CommandLine.h"
#include "host/Forwarder.h"
#include "host/ReaderCounts.h"
#include "host/ScreenMapping.h"
#include "host/Trajectories.h"
#include "tavik/ITouchDeviceReader.h"
#include "tavik/ITouchInjector.h"

namespace tavik::demo {

using host::ForwarderStats;
using host::SystemFrame;
using host::TargetRect;

// The simulated machine's desktop becomes another one at a time of the gesture: a display
// change (a resolution, a rotation, a monitor added).
struct DisplayChange {
    double atMs = 0.0;
    host::Desktop desktop;
};

struct DemoOptions {
    host::SessionChoice session;  // the options tavik_forward has too
    std::string replayPath;       // empty: the built-in gesture
    std::string writeGesturePath; // write the gesture as text there, and stop
    bool fast = false;            // no real-time waits
    bool help = false;
    host::Desktop desktop; // the simulated machine's
    std::vector<DisplayChange> displayChanges;
};

// The picture's default place, when no --svg is given.
inline constexpr const char* defaultDemoPicture = "tavik-demo.svg";

std::optional<DemoOptions> ParseDemoOptions(const std::vector<std::string>& arguments,
                                            std::string& error);
std::string DemoUsage();

// Where the demo meets the parts of the machine it does not build itself.
struct DemoSeams {
    // The injector: by default the library's factory.
    std::function<std::shared_ptr<orvo::pc::tavik::ITouchInjector>()> makeInjector;
    // The reader, made after the simulated sensor is attached: by default the library's
    // TavikDeviceReader.
    std::function<std::unique_ptr<orvo::pc::tavik::ITouchDeviceReader>()> makeReader;
    // When set, refused frames count as failures and the picture shows what the system
    // received; otherwise it shows what the forwarder asked the injector for.
    SystemFrameRecord* systemFrames = nullptr;
};

struct DemoResult {
    // 0 all forwarded, nothing refused; 1 failure; 2 bad options, gesture or rectangle
    int exitCode = 1;
    size_t reportsInGesture = 0;
    size_t reportsPlayed = 0; // queued on the simulated sensor
    size_t reportsRead = 0;   // taken by the reader
    TargetRect target;        // the rectangle the sensor was mapped onto at the start
    ForwarderStats stats;
    host::ReaderCounts reader; // the library's reader's counts at the end
    std::string firmware;
    std::vector<std::string> problems;
    std::string svgPath; // absolute; empty when none was written
};

DemoResult RunDemo(const DemoOptions& options, const DemoSeams& seams, std::ostream& out,
                   std::ostream& err);

} // namespace tavik::demo
