// Smoothing of each contact's positions with the One Euro filter: a low-pass filter whose
// cut-off rises with the contact's speed, so that a still finger stops trembling while a fast
// one is followed closely.
//
// Off unless asked for. It never holds a sample back: every batch goes on at once, with the
// positions of continuing contacts filtered. A contact's first sample (its touch-down, or its
// arrival in hover) and the sample where it lifts or lands pass as the sensor gave them, and the
// filter starts afresh there. Positions are filtered in sensor units (full scale 1.0), before
// orientation and the monitor mapping, so that the parameters do not depend on the monitor.
//
// With the defaults a still finger's jitter falls to about a quarter, and a swipe from rest at
// half a sensor width a second or faster is followed at most 16 ms (two scans of a 125 Hz
// sensor) behind; slower moves lag more in time and less in distance.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "host/Orientation.h"
#include "tavik/ITouchQueueInteraction.h"
#include "tavik/TouchEvent.h"

namespace tavik::host {

struct SmoothingSettings {
    bool enabled = false;
    // The cut-off of a still finger: lower is steadier, and slower to follow a slow move.
    double minCutoffHz = 1.0;
    // How fast the cut-off rises with speed, in hertz per sensor width a second: higher follows
    // a fast move more closely and lets more of its jitter through.
    double beta = 60.0;
};

bool operator==(const SmoothingSettings& a, const SmoothingSettings& b);

// The cut-off of the filter that estimates the speed, as the filter's authors advise.
inline constexpr double smoothingSpeedCutoffHz = 1.0;
// Steps of time shorter than this (two samples of one contact in one frame) count as this long.
inline constexpr double smoothingShortestStepMs = 0.5;

// One contact's filter, over both axes: the cut-off follows the speed along the contact's path.
class OneEuroFilter {
public:
    OneEuroFilter(double minCutoffHz, double beta);
    // The filtered position at `timeMs`; the first one after construction or Reset is `p`.
    SensorPoint Filter(SensorPoint p, double timeMs);
    void Reset() { started = false; }

private:
    double minCutoffHz;
    double beta;
    bool started = false;
    double lastMs = 0.0;
    SensorPoint value;
    SensorPoint speed; // sensor units a second
};

// The filters of the contacts in a stream of frames, by sensor id.
class BatchSmoother {
public:
    explicit BatchSmoother(SmoothingSettings settings);
    // Filters the positions of one complete frame in place, at the host's time `nowMs`. A
    // contact missing from the frame has ended; an empty batch changes nothing.
    void Smooth(std::vector<orvo::pc::tavik::TouchEvent>& batch, double nowMs);

private:
    struct Track {
        uint8_t id;
        bool touching;
        OneEuroFilter filter;
        bool seen;
    };

    SmoothingSettings settings;
    std::vector<Track> tracks;
};

// Stands between the reader and the forwarder (after a recorder, which keeps what the sensor
// sent): smooths each batch when enabled, then hands it on.
class SmoothingStage : public orvo::pc::tavik::ITouchQueueInteraction {
public:
    // `clock` gives the time in milliseconds (the one the host's forwarder runs on).
    SmoothingStage(orvo::pc::tavik::ITouchQueueInteraction& next, SmoothingSettings settings,
                   std::function<double()> clock);

    void EnqueueTouchEvents(std::vector<orvo::pc::tavik::TouchEvent>& batch) override;
    bool DequeueTouchEvents(std::vector<orvo::pc::tavik::TouchEvent>& batch) override;

private:
    orvo::pc::tavik::ITouchQueueInteraction& next;
    bool enabled;
    BatchSmoother smoother; // only the pumping thread uses it
    std::function<double()> clock;
};

} // namespace tavik::host
