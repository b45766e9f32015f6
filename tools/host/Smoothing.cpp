// The One Euro filter, per contact, and the stage that applies it to every batch.
#include "host/Smoothing.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavik::host {

namespace {

constexpr double pi = 3.14159265358979323846;

// The share of a new sample that a first-order low-pass filter of `cutoffHz` takes after `dt`.
double Share(double cutoffHz, double dtSeconds) {
    const double timeConstant = 1.0 / (2.0 * pi * cutoffHz);
    return 1.0 / (1.0 + timeConstant / dtSeconds);
}

double Towards(double from, double to, double share) {
    return from + share * (to - from);
}

} // namespace

bool operator==(const SmoothingSettings& a, const SmoothingSettings& b) {
    return a.enabled == b.enabled && a.minCutoffHz == b.minCutoffHz && a.beta == b.beta;
}

OneEuroFilter::OneEuroFilter(double minimumCutoffHz, double speedBeta)
    : minCutoffHz(minimumCutoffHz), beta(speedBeta) {}

SensorPoint OneEuroFilter::Filter(SensorPoint p, double timeMs) {
    if (!started) {
        started = true;
        lastMs = timeMs;
        value = p;
        speed = SensorPoint{};
        return value;
    }
    const double dt = std::max(timeMs - lastMs, smoothingShortestStepMs) / 1000.0;
    lastMs = timeMs;
    const double speedShare = Share(smoothingSpeedCutoffHz, dt);
    speed.x = Towards(speed.x, (p.x - value.x) / dt, speedShare);
    speed.y = Towards(speed.y, (p.y - value.y) / dt, speedShare);
    const double cutoff = minCutoffHz + beta * std::hypot(speed.x, speed.y);
    const double share = Share(cutoff, dt);
    value.x = Towards(value.x, p.x, share);
    value.y = Towards(value.y, p.y, share);
    return value;
}

BatchSmoother::BatchSmoother(SmoothingSettings chosen) : settings(chosen) {}

void BatchSmoother::Smooth(std::vector<orvo::pc::tavik::TouchEvent>& batch, double nowMs) {
    if (batch.empty())
        return;
    for (Track& t : tracks)
        t.seen = false;
    for (orvo::pc::tavik::TouchEvent& e : batch) {
        auto track = std::find_if(tracks.begin(), tracks.end(),
                                  [&](const Track& t) { return t.id == e.id; });
        if (track == tracks.end()) {
            tracks.push_back(
                Track{e.id, e.touching, OneEuroFilter(settings.minCutoffHz, settings.beta), false});
            track = tracks.end() - 1;
        } else if (track->touching != e.touching) {
            // Landed or lifted: that sample as it is, and a fresh start from it.
            track->touching = e.touching;
            track->filter.Reset();
        }
        track->seen = true;
        const SensorPoint smoothed = track->filter.Filter(SensorPoint{e.x, e.y}, nowMs);
        e.x = smoothed.x;
        e.y = smoothed.y;
    }
    tracks.erase(
        std::remove_if(tracks.begin(), tracks.end(), [](const Track& t) { return !t.seen; }),
        tracks.end());
}

SmoothingStage::SmoothingStage(orvo::pc::tavik::ITouchQueueInteraction& consumer,
                               SmoothingSettings settings, std::function<double()> timeSource)
    : next(consumer), enabled(settings.enabled), smoother(settings), clock(std::move(timeSource)) {}

void SmoothingStage::EnqueueTouchEvents(std::vector<orvo::pc::tavik::TouchEvent>& batch) {
    if (enabled)
        smoother.Smooth(batch, clock());
    next.EnqueueTouchEvents(batch);
}

bool SmoothingStage::DequeueTouchEvents(std::vector<orvo::pc::tavik::TouchEvent>& batch) {
    return next.DequeueTouchEvents(batch);
}

} // namespace tavik::host
