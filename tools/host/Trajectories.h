// Pictures of injected touch: one stroke per contact, drawn as an SVG file.
//
// Strokes come either from the forwarder's own account of what it asked the injector for
// (TrajectoryRecorder, fed with the tracker's events: any host that runs a Forwarder can keep
// one) or from the frames the system received (StrokesFromSystemFrames), which is the stricter
// witness where a simulated system records them; NameBySensor gives the latter the sensor ids
// of the former. The picture (RenderSvg) shows each gesture, strokes that overlap in time, in a
// panel of its own; a session of more gestures than fit gets an overview of every stroke and
// panels for the first maxDetailPanels gestures, so that its size stays bounded however long
// the session was.
#pragma once

#include <cstddef>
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
    std::string label; // "sensor 7 (pointer 0)", or "pointer 0" while the sensor id is unknown
    std::vector<TrajectoryPoint> points;
    std::vector<ScreenPoint> downs;
    std::vector<ScreenPoint> ups;
    int sensorId = -1; // -1: unknown
    int pointerId = -1;
};

// A stroke's label from its ids.
std::string StrokeLabel(int sensorId, int pointerId);

// The points a recorder keeps at most, about 24 MiB: a long session's picture is drawn from its
// beginning, and says how much was left out.
inline constexpr size_t defaultMaxTrajectoryPoints = 1000000;

class TrajectoryRecorder {
public:
    explicit TrajectoryRecorder(size_t maxPoints = defaultMaxTrajectoryPoints);

    void Add(const ContactEvent& event);
    const std::vector<Stroke>& Strokes() const { return strokes; }
    uint64_t Skipped() const { return skipped; }
    // Events that found the recorder full.
    uint64_t LeftOut() const { return leftOut; }

private:
    size_t maxPoints;
    size_t points = 0;
    std::vector<Stroke> strokes;
    std::vector<uint64_t> serials; // the contact of each stroke
    uint64_t skipped = 0;
    uint64_t leftOut = 0;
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

// Gives each of `systemStrokes` the sensor id of the forwarder's stroke on the same pointer that
// began last before it (the forwarder asks for a contact before the system receives it), on the
// same clock.
void NameBySensor(std::vector<Stroke>& systemStrokes, const std::vector<Stroke>& forwarderStrokes);

struct NamedRect {
    std::string name;
    TargetRect rect;
};

// Panels of gestures drawn at most; a session of more gets an overview of every stroke first.
inline constexpr size_t maxDetailPanels = 8;
// Strokes listed by name at most; the rest are counted.
inline constexpr size_t maxLegendStrokes = 48;

struct Picture {
    std::string title;
    std::string summary;            // under the title, and in the file's own title
    std::vector<std::string> notes; // further lines under it
    TargetRect area;                // the screen pixels the sensor was mapped onto
    // Drawn as outlines where they meet the area (monitors, the desktop), each with its name;
    // each panel spans the area and them.
    std::vector<NamedRect> screens;
    // Times are shown from here on: the start of the host's trace, on the strokes' clock.
    double originMs = 0.0;
    std::vector<Stroke> strokes;
};

// The picture: distinct colours per stroke, along a time scale, solid on the surface, each
// stretch in hover one dashed path, a dot at every touch-down and a cross at every lift, each
// stroke labelled with its sensor id, and a legend.
std::string RenderSvg(const Picture& picture);

} // namespace tavik::host
