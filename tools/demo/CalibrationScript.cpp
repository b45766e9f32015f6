#include "demo/CalibrationScript.h"

#include <random>
#include <vector>

#include "host/CalibrationFlow.h"

namespace tavik::demo {

namespace {

using host::SensorPoint;

constexpr double scanMs = 8.0;     // 125 Hz
constexpr double holdMs = 400.0;   // long enough, and still enough, for a touch
constexpr double pauseMs = 240.0;  // between presses: longer than the sensor's silence at a lift
constexpr double aimPx = 3.0;      // how far off a person touches a target
constexpr double tremblePx = 1.5;  // a held finger's jitter
constexpr uint8_t fingerId = 7;

struct Press {
    size_t target;
    double offX = 0.0; // pixels
    double offY = 0.0;
};

// The order the calibration asks for them: every target, then the outlier and its opposite
// corner again (an affine map cannot tell the two apart).
const Press presses[] = {{0}, {1}, {2, 90.0, -80.0}, {3}, {4}, {0}, {2}};

// The raw position whose orientation gives `oriented`: an orientation is an affine map of the
// unit square onto itself, undone from where it takes the corners.
SensorPoint Unorient(const host::Orientation& orientation, SensorPoint oriented) {
    const SensorPoint o = Orient(orientation, {0.0, 0.0});
    const SensorPoint ex = Orient(orientation, {1.0, 0.0});
    const SensorPoint ey = Orient(orientation, {0.0, 1.0});
    const double ax = ex.x - o.x, ay = ex.y - o.y, bx = ey.x - o.x, by = ey.y - o.y;
    const double det = ax * by - bx * ay;
    const double px = oriented.x - o.x, py = oriented.y - o.y;
    return SensorPoint{(px * by - bx * py) / det, (ax * py - px * ay) / det};
}

host::SensorContact Finger(bool touching, SensorPoint at) {
    host::SensorContact c;
    c.id = fingerId;
    c.touching = touching;
    c.x = at.x;
    c.y = at.y;
    return c;
}

} // namespace

SensorPoint GlassView(SensorPoint screen) {
    return SensorPoint{0.96 * screen.x + 0.03 * screen.y + 0.015,
                       -0.02 * screen.x + 1.02 * screen.y - 0.01};
}

host::Gesture CalibrationGesture(const host::TargetRect& monitor,
                                 const host::Orientation& orientation) {
    const host::CalibrationFlow flow({monitor, orientation, 1, 2});
    std::mt19937 noise(19);
    std::normal_distribution<double> aim(0.0, aimPx);
    std::normal_distribution<double> tremble(0.0, tremblePx);
    std::vector<host::SensorFrame> frames;
    double at = 300.0;
    for (const Press& press : presses) {
        const host::ScreenPoint target = flow.Targets()[press.target];
        const double u = (target.x - monitor.left + 0.5 + press.offX + aim(noise)) / monitor.width;
        const double v = (target.y - monitor.top + 0.5 + press.offY + aim(noise)) / monitor.height;
        SensorPoint last;
        for (double t = 0; t <= holdMs; t += scanMs, at += scanMs) {
            const SensorPoint seen = GlassView({u + tremble(noise) / monitor.width,
                                                v + tremble(noise) / monitor.height});
            last = Unorient(orientation, seen);
            frames.push_back({at, {Finger(true, last)}});
        }
        frames.push_back({at, {Finger(false, last)}});
        at += pauseMs;
    }
    host::Gesture gesture;
    gesture.name = "built-in calibration: five targets, one touched 120 px off and asked again";
    gesture.reports = host::RenderFrames(frames);
    return gesture;
}

} // namespace tavik::demo
