// The demo: the touch forwarder on the simulated machine.
//
// A simulated sensor plays a gesture (the built-in one or a file) as 64-byte reports at their
// times; the library's reader pumps them, the forwarder injects them through the library's
// injector, and the demo prints the firmware version, a compact trace, the summary line, and
// writes a picture of the injected trajectories. Time is the machine's virtual clock, moved by
// the demo alone: each report is queued at its time and the clock goes on only once the reader
// has taken it, so a run is the same every time; by default the demo also waits in real time,
// so that the trace comes at the gesture's own pace.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/Forwarder.h"
#include "host/ScreenMapping.h"
#include "host/Trajectories.h"
#include "tavik/ITouchDeviceReader.h"
#include "tavik/ITouchInjector.h"

namespace tavik::demo {

using host::ForwarderStats;
using host::SystemFrame;
using host::TargetRect;

struct DemoOptions {
    std::string replayPath; // empty: the built-in gesture
    std::string svgPath = "tavik-demo.svg";
    std::string writeGesturePath; // write the gesture as text there, and stop
    std::string recordPath;       // record what the reader delivered there, as tavik_forward does
    bool fast = false;            // no real-time waits
    bool help = false;
    std::optional<TargetRect> target; // none: the primary monitor
    host::Desktop desktop;            // the simulated machine's
};

std::optional<DemoOptions> ParseDemoOptions(const std::vector<std::string>& arguments,
                                            std::string& error);
std::string DemoUsage();

// The frames that reached the simulated system, where the machine records them.
class SystemFrameRecord {
public:
    virtual ~SystemFrameRecord() = default;
    // Returns once every frame handed to the injector has been delivered (or refused).
    virtual void Settle() = 0;
    // Every InjectTouchInput call since the demo began, oldest first.
    virtual std::vector<SystemFrame> Frames() = 0;
    // The calls since the last NewFrames (or the start), once settled: what the trace follows,
    // without going over the whole run again each time.
    virtual std::vector<SystemFrame> NewFrames() = 0;
};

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
    TargetRect target;        // the rectangle the sensor was mapped onto
    ForwarderStats stats;
    std::string firmware;
    std::vector<std::string> problems;
    std::string svgPath; // absolute; empty when none was written
};

DemoResult RunDemo(const DemoOptions& options, const DemoSeams& seams, std::ostream& out,
                   std::ostream& err);

} // namespace tavik::demo
