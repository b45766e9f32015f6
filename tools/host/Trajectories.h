// Pictures of injected touch: one stroke per contact, drawn as an SVG file.
//
// Strokes come either from the forwarder's own account of what it asked the injector for
// (TrajectoryRecorder, fed with the tracker's events) or from the frames the system received
// (StrokesFromSystemFrames), which is the stricter witness where a simulated system records them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/ContactTracker.h"
#include "host/ScreenMapping.h"

namespace tavik::host {

struct TrajectoryPoint {
    double timeMs;
    ScreenPoint at;
    bool touching; // the stretch leading to this point was on the surface
};

struct Stroke {
    std::string label;
    std::vector<TrajectoryPoint> points;
    std::vector<ScreenPoint> downs;
    std::vector<ScreenPoint> ups;
};

class TrajectoryRecorder {
public:
    void Add(const ContactEvent& event);
    const std::vector<Stroke>& Strokes() const { return strokes; }
    uint64_t Skipped() const { return skipped; }

private:
    std::vector<Stroke> strokes;
    std::vector<uint64_t> serials; // the contact of each stroke
    uint64_t skipped = 0;
};

// One record of a frame as the system received it (POINTER_TOUCH_INFO reduced to what is drawn).
struct SystemContact {
    uint32_t pointerId = 0;
    uint32_t pointerFlags = 0;
    int32_t x = 0;
    int32_t y = 0;
};

// One InjectTouchInput call: its records and whether the system accepted them.
struct SystemFrame {
    double timeMs = 0.0;
    bool accepted = true;
    uint32_t error = 0; // the system's error code when refused
    std::vector<SystemContact> contacts;
};

// Accepted frames only. A stroke starts with a touch-down or a pointer's first hover and ends
// with an up that leaves range, a hover ending or a cancel; a lift that stays in range goes on
// as hover.
std::vector<Stroke> StrokesFromSystemFrames(const std::vector<SystemFrame>& frames);

// The picture of `strokes` on `area`: distinct colours per stroke, solid on the surface, dashed
// in hover, a dot at every touch-down and a cross at every lift, and a legend.
std::string RenderSvg(const std::vector<Stroke>& strokes, const TargetRect& area,
                      const std::string& title, const std::string& summary = "");

} // namespace tavik::host
