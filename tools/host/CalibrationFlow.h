// The calibration's course: targets near the corners and in the centre, one after the other,
// the touches taken on each, outliers refused and asked for again, and the fit at the end.
//
// Pure: it is given the sensor's frames and the time, and says what the screen should show
// (CalibrationScreen), so the same flow runs in the full-screen window on Windows and on the
// simulated machine in tests. For each target the person touches, holds still and lifts; a
// press yields one touch, the median of its samples once the finger has settled.
//   - a press with two fingers, too short, or with the finger moving is asked for again;
//   - a touch far from its target under the plain mapping (the wrong target, a palm) uses one of
//     the target's tries;
//   - once every target has its touches, each target is checked against the map fitted to the
//     others: the one that disagrees most, if beyond the bound, uses a try and is asked again,
//     with any that disagree nearly as much (opposite corners are alike to an affine map);
//   - a target refused on every one of its tries ends the calibration as failed.
// Not thread-safe: the caller serialises its calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/Calibration.h"
#include "host/Orientation.h"
#include "host/ScreenMapping.h"
#include "tavik/TouchEvent.h"

namespace tavik::host {

// Targets lie this share of the monitor's width and height in from its edges.
inline constexpr double calibrationTargetInset = 0.1;
// The first samples of a press, while the finger lands, are not used.
inline constexpr double calibrationSettleMs = 80.0;
// A press must last this long from touch-down to lift.
inline constexpr double calibrationMinHoldMs = 250.0;
// A held finger's samples stay this close to their median, in pixels.
inline constexpr double calibrationMaxSpreadPx = 15.0;
// A touch farther than this share of the monitor's diagonal from its target under the plain
// mapping is not a touch of that target.
inline constexpr double calibrationFarShare = 0.15;
// A target whose touches lie farther than this share of the diagonal from where the map of the
// other targets puts them is an outlier (44 pixels on a 1920 x 1080 monitor).
inline constexpr double calibrationOutlierShare = 0.02;
// Targets that disagree at least this share as much as the worst one are suspects too.
inline constexpr double calibrationSuspectShare = 0.85;
// A press whose sensor says nothing for this long has ended (a sensor may stop reporting at a
// lift), as in the forwarder.
inline constexpr double calibrationSilenceMs = 100.0;

struct CalibrationFlowSettings {
    TargetRect monitor;
    Orientation orientation; // applied to every sample before anything else
    int touchesPerTarget = 1;
    int triesPerTarget = 2; // a target refused this often ends the calibration
};

enum class CalibrationOutcome { Going, Done, Failed, Cancelled };

// What the screen shows now.
struct CalibrationScreen {
    TargetRect monitor;
    bool finished = false;   // nothing more to touch
    bool showTarget = false; // while going
    ScreenPoint target;      // in the desktop's pixels
    bool pressed = false;    // a finger is on the surface
    std::string headline;    // what to do, or how it ended
    std::string detail;      // why the last touch was refused, or the residual
};

class CalibrationFlow {
public:
    explicit CalibrationFlow(CalibrationFlowSettings settings);

    // One complete frame of the sensor's, at the host's time.
    void OnBatch(const std::vector<orvo::pc::tavik::TouchEvent>& batch, double nowMs);
    // Between frames, every 10 ms or so: a press the sensor fell silent on has ended.
    void OnTick(double nowMs);
    // The person gave up (Escape).
    void Cancel();

    CalibrationOutcome Outcome() const { return outcome; }
    // Once Done: the map and its residual over every touch taken.
    const std::optional<CalibrationFit>& Fit() const { return fit; }
    CalibrationScreen Screen() const;

    // The targets, in the desktop's pixels, in the order they are asked for.
    const std::vector<ScreenPoint>& Targets() const { return targets; }
    size_t CurrentTarget() const { return current; }
    // Touches refused so far, for any reason.
    uint64_t Refusals() const { return refusals; }

private:
    struct Sample {
        double timeMs;
        SensorPoint at;
    };
    struct Press {
        uint8_t id = 0;
        double downMs = 0.0;
        double lastMs = 0.0;
        std::vector<Sample> samples;
        std::string spoiled; // why it cannot count, when it cannot
    };

    void EndPress();
    // Asks for the targets again after a refusal that uses one of each one's tries, from the
    // first of them on; false (and the calibration failed) when one has none left.
    bool UseTry(const std::vector<size_t>& which, const std::string& why);
    void Refuse(const std::string& why);
    void Accept(SensorPoint touch);
    void Evaluate();
    SensorPoint TargetFraction(size_t index) const;
    double Diagonal() const;

    CalibrationFlowSettings settings;
    std::vector<ScreenPoint> targets;
    std::vector<std::vector<CalibrationTouch>> touches; // per target
    std::vector<int> triesUsed;                         // per target
    size_t current = 0;
    std::optional<Press> press;
    CalibrationOutcome outcome = CalibrationOutcome::Going;
    std::optional<CalibrationFit> fit;
    std::string notice;
    uint64_t refusals = 0;
};

} // namespace tavik::host
