// The calibration's course: presses reduced to touches, the checks on each, the fit at the end.
#include "host/CalibrationFlow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace tavik::host {

namespace {

using orvo::pc::tavik::TouchEvent;

struct TargetPlace {
    double x; // monitor fractions
    double y;
    const char* name;
};

constexpr double near = calibrationTargetInset;
constexpr double far = 1.0 - calibrationTargetInset;
// Around the screen, then its centre.
constexpr TargetPlace targetPlaces[] = {{near, near, "top left"},
                                        {far, near, "top right"},
                                        {far, far, "bottom right"},
                                        {near, far, "bottom left"},
                                        {0.5, 0.5, "centre"}};
constexpr size_t targetCount = sizeof targetPlaces / sizeof targetPlaces[0];

double Median(std::vector<double> values) {
    const size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle),
                     values.end());
    const double upper = values[middle];
    if (values.size() % 2 == 1)
        return upper;
    return (upper + *std::max_element(values.begin(),
                                      values.begin() + static_cast<std::ptrdiff_t>(middle))) /
           2;
}

std::string Pixels(double px) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f px", px);
    return text;
}

std::string Residual(const CalibrationFit& fit) {
    char text[96];
    std::snprintf(text, sizeof text, "residual %.1f px (at most %.1f px)", fit.rmsPx, fit.maxPx);
    return text;
}

// "top left", "top left and bottom right", "top left, centre and bottom right".
std::string TargetNames(const std::vector<size_t>& which) {
    std::string names;
    for (size_t i = 0; i < which.size(); ++i)
        names += std::string(i == 0                  ? ""
                             : i + 1 == which.size() ? " and "
                                                     : ", ") +
                 targetPlaces[which[i]].name;
    return names;
}

} // namespace

CalibrationFlow::CalibrationFlow(CalibrationFlowSettings chosen)
    : settings(chosen), touches(targetCount), triesUsed(targetCount, 0) {
    settings.touchesPerTarget = std::max(settings.touchesPerTarget, 1);
    settings.triesPerTarget = std::max(settings.triesPerTarget, 1);
    const TargetRect& m = settings.monitor;
    for (const TargetPlace& place : targetPlaces)
        targets.push_back(ScreenPoint{m.left + static_cast<int>(std::floor(place.x * m.width)),
                                      m.top + static_cast<int>(std::floor(place.y * m.height))});
}

SensorPoint CalibrationFlow::TargetFraction(size_t index) const {
    const TargetRect& m = settings.monitor;
    return PixelCentre(targets[index].x - m.left, targets[index].y - m.top, m.width, m.height);
}

double CalibrationFlow::Diagonal() const {
    return std::hypot(settings.monitor.width, settings.monitor.height);
}

void CalibrationFlow::OnBatch(const std::vector<TouchEvent>& batch, double nowMs) {
    if (outcome != CalibrationOutcome::Going || batch.empty())
        return;
    // The newest sample of each contact on the surface.
    std::vector<const TouchEvent*> down;
    for (const TouchEvent& e : batch) {
        auto same = std::find_if(down.begin(), down.end(),
                                 [&](const TouchEvent* d) { return d->id == e.id; });
        if (same != down.end())
            down.erase(same);
        if (e.touching)
            down.push_back(&e);
    }
    if (!press) {
        if (down.empty())
            return;
        press = Press{down.front()->id, nowMs, nowMs, {}, ""};
    }
    const auto mine = std::find_if(down.begin(), down.end(),
                                   [&](const TouchEvent* d) { return d->id == press->id; });
    if (mine == down.end()) {
        EndPress(); // lifted, or gone from the frame
        return;
    }
    if (down.size() > 1)
        press->spoiled = "one finger at a time";
    press->lastMs = nowMs;
    press->samples.push_back(
        Sample{nowMs, Orient(settings.orientation, SensorPoint{(*mine)->x, (*mine)->y})});
}

void CalibrationFlow::OnTick(double nowMs) {
    if (outcome == CalibrationOutcome::Going && press &&
        nowMs - press->lastMs >= calibrationSilenceMs)
        EndPress();
}

void CalibrationFlow::Cancel() {
    if (outcome != CalibrationOutcome::Going)
        return;
    press.reset();
    outcome = CalibrationOutcome::Cancelled;
    notice = "nothing was changed";
}

void CalibrationFlow::Refuse(const std::string& why) {
    ++refusals;
    notice = why;
}

bool CalibrationFlow::UseTry(const std::vector<size_t>& which, const std::string& why) {
    Refuse(why);
    std::vector<size_t> spent;
    for (size_t target : which) {
        touches[target].clear();
        if (++triesUsed[target] >= settings.triesPerTarget)
            spent.push_back(target);
    }
    current = which.front();
    if (spent.empty())
        return true;
    outcome = CalibrationOutcome::Failed;
    notice = "the " + TargetNames(spent) + (spent.size() > 1 ? " targets were" : " target was") +
             " refused " + std::to_string(settings.triesPerTarget) + " times; last: " + why;
    return false;
}

void CalibrationFlow::EndPress() {
    const Press ended = std::move(*press);
    press.reset();
    if (!ended.spoiled.empty())
        return Refuse(ended.spoiled + ": touch the target once more");
    std::vector<double> xs, ys;
    for (const Sample& s : ended.samples)
        if (s.timeMs >= ended.downMs + calibrationSettleMs) {
            xs.push_back(s.at.x);
            ys.push_back(s.at.y);
        }
    if (ended.lastMs - ended.downMs < calibrationMinHoldMs || xs.empty())
        return Refuse("too short: hold the finger on the target a moment, then lift");
    const SensorPoint touch{Median(xs), Median(ys)};
    const double width = settings.monitor.width;
    const double height = settings.monitor.height;
    double spread = 0;
    for (size_t i = 0; i < xs.size(); ++i)
        spread =
            std::max(spread, std::hypot((xs[i] - touch.x) * width, (ys[i] - touch.y) * height));
    if (spread > calibrationMaxSpreadPx)
        return Refuse("the finger moved by " + Pixels(spread) + ": hold it still on the target");
    const SensorPoint target = TargetFraction(current);
    const double off = std::hypot((touch.x - target.x) * width, (touch.y - target.y) * height);
    if (off > calibrationFarShare * Diagonal()) {
        UseTry({current}, Pixels(off) + " from the " + targetPlaces[current].name +
                              " target: touch the target itself");
        return;
    }
    Accept(touch);
}

void CalibrationFlow::Accept(SensorPoint touch) {
    notice.clear();
    touches[current].push_back(CalibrationTouch{touch, TargetFraction(current)});
    if (static_cast<int>(touches[current].size()) < settings.touchesPerTarget)
        return;
    // The next target still without its touches, or the check of them all.
    for (size_t next = 0; next < targetCount; ++next)
        if (static_cast<int>(touches[next].size()) < settings.touchesPerTarget) {
            current = next;
            return;
        }
    Evaluate();
}

void CalibrationFlow::Evaluate() {
    const int width = settings.monitor.width;
    const int height = settings.monitor.height;
    // Each target against the map of the others: an outlier pulls a fit of them all towards
    // itself, and shows only where it is left out.
    std::vector<double> disagreement(targetCount, 0.0);
    for (size_t left = 0; left < targetCount; ++left) {
        std::vector<CalibrationTouch> others;
        for (size_t t = 0; t < targetCount; ++t)
            if (t != left)
                others.insert(others.end(), touches[t].begin(), touches[t].end());
        std::string error;
        const std::optional<CalibrationFit> without = FitCalibration(others, width, height, error);
        for (const CalibrationTouch& t : touches[left])
            disagreement[left] =
                std::max(disagreement[left], without ? ResidualPx(without->map, t, width, height)
                                                     : std::numeric_limits<double>::infinity());
    }
    const double worst = *std::max_element(disagreement.begin(), disagreement.end());
    if (worst > calibrationOutlierShare * Diagonal()) {
        // Opposite corners disagree with the rest alike: an affine map cannot tell which of the
        // two was touched off, so both are asked for again.
        std::vector<size_t> suspects;
        for (size_t t = 0; t < targetCount; ++t)
            if (disagreement[t] >= calibrationSuspectShare * worst)
                suspects.push_back(t);
        UseTry(suspects,
               "the " + TargetNames(suspects) +
                   (suspects.size() > 1 ? " targets' touches lay " : " target's touch lay ") +
                   Pixels(worst) + " from where the others put them: touch " +
                   (suspects.size() > 1 ? "them" : "it") + " once more");
        return;
    }
    std::vector<CalibrationTouch> all;
    for (const std::vector<CalibrationTouch>& target : touches)
        all.insert(all.end(), target.begin(), target.end());
    std::string error;
    fit = FitCalibration(all, width, height, error);
    if (!fit) {
        outcome = CalibrationOutcome::Failed;
        notice = error;
        return;
    }
    outcome = CalibrationOutcome::Done;
    notice = Residual(*fit);
}

CalibrationScreen CalibrationFlow::Screen() const {
    CalibrationScreen screen;
    screen.monitor = settings.monitor;
    screen.detail = notice;
    switch (outcome) {
    case CalibrationOutcome::Going: {
        screen.showTarget = true;
        screen.target = targets[current];
        screen.pressed = press.has_value();
        const auto done = std::count_if(touches.begin(), touches.end(), [&](const auto& t) {
            return static_cast<int>(t.size()) >= settings.touchesPerTarget;
        });
        screen.headline = "Touch the " + std::string(targetPlaces[current].name) +
                          " target, hold still, lift (" + std::to_string(done + 1) + " of " +
                          std::to_string(targetCount) + "); Escape cancels";
        break;
    }
    case CalibrationOutcome::Done:
        screen.finished = true;
        screen.headline = "Calibrated";
        break;
    case CalibrationOutcome::Failed:
        screen.finished = true;
        screen.headline = "Calibration failed";
        break;
    case CalibrationOutcome::Cancelled:
        screen.finished = true;
        screen.headline = "Calibration cancelled";
        break;
    }
    return screen;
}

} // namespace tavik::host
