// Smoothing: a noisy still finger steadies, a fast swipe is followed within the stated lag, and
// nothing is held back at a touch-down or a lift.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "host/Smoothing.h"

namespace {

using orvo::pc::tavik::TouchEvent;
using tavik::host::BatchSmoother;
using tavik::host::SmoothingSettings;

constexpr double scanMs = 8.0;       // a 125 Hz sensor
constexpr double pixel = 1.0 / 1920; // one pixel of a 1920-wide monitor, in sensor units
constexpr double lagBoundMs = 16.0;  // two scans: the bound the filter's defaults promise

TouchEvent Sample(uint8_t id, bool touching, double x, double y) {
    TouchEvent e{};
    e.id = id;
    e.touching = touching;
    e.x = x;
    e.y = y;
    return e;
}

SmoothingSettings On() {
    SmoothingSettings settings;
    settings.enabled = true;
    return settings;
}

struct MotionCase {
    const char* name;
    double speed;   // sensor widths a second, along the diagonal; 0 for a still finger
    double noisePx; // of the sensor's reading, on each axis
};

void PrintTo(const MotionCase& c, std::ostream* os) {
    *os << c.name;
}

class Motions : public testing::TestWithParam<MotionCase> {};

TEST_P(Motions, LessJitterAndNoLagBeyondTheBound) {
    const MotionCase& c = GetParam();
    BatchSmoother smoother(On());
    std::mt19937 random(4);
    std::normal_distribution<double> noise(0.0, c.noisePx * pixel);
    const double direction = 1.0 / std::sqrt(2.0);
    // A still finger for two seconds; a swipe from rest across 80 % of the diagonal.
    const double durationMs = c.speed == 0 ? 2000 : 0.8 / c.speed * 1000;
    double rawSquares = 0, smoothSquares = 0, worstLagMs = 0;
    size_t counted = 0;
    for (double t = 0; t <= durationMs; t += scanMs) {
        const double travelled = c.speed * t / 1000; // along the path
        const double trueX = 0.1 + travelled * direction;
        const double trueY = 0.1 + travelled * direction;
        std::vector<TouchEvent> batch = {
            Sample(3, true, trueX + noise(random), trueY + noise(random))};
        const TouchEvent raw = batch.front();
        smoother.Smooth(batch, 1000 + t);
        const TouchEvent& smooth = batch.front();
        if (t == 0) {
            EXPECT_EQ(smooth.x, raw.x) << "the touch-down as the sensor gave it";
            EXPECT_EQ(smooth.y, raw.y);
            continue;
        }
        if (c.speed == 0) {
            if (t < 200) // the filter settles on the finger
                continue;
            rawSquares += std::pow(raw.x - trueX, 2) + std::pow(raw.y - trueY, 2);
            smoothSquares += std::pow(smooth.x - trueX, 2) + std::pow(smooth.y - trueY, 2);
            ++counted;
        } else {
            // How far behind the finger the smoothed point is, in time along the path.
            const double behind = (trueX - smooth.x + trueY - smooth.y) * direction;
            worstLagMs = std::max(worstLagMs, behind / c.speed * 1000);
        }
    }
    if (c.speed == 0) {
        const double rawJitter = std::sqrt(rawSquares / static_cast<double>(counted));
        const double smoothJitter = std::sqrt(smoothSquares / static_cast<double>(counted));
        EXPECT_LT(smoothJitter, rawJitter / 3)
            << rawJitter / pixel << " px of jitter became " << smoothJitter / pixel << " px";
    } else {
        EXPECT_LE(worstLagMs, lagBoundMs) << c.name;
        EXPECT_GT(worstLagMs, 0.0) << "a filter at all";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Smoothing, Motions,
    testing::Values(MotionCase{"StillFinger", 0, 1.5}, MotionCase{"FastSwipe", 3.2, 1.0},
                    MotionCase{"Swipe", 1.0, 1.0}, MotionCase{"HalfAWidthASecond", 0.5, 1.0}),
    [](const testing::TestParamInfo<MotionCase>& param) { return std::string(param.param.name); });

TEST(Smoothing, StartsAfreshAtEveryLandingLiftAndNewContact) {
    BatchSmoother smoother(On());
    double now = 0;
    const auto frame = [&](std::vector<TouchEvent> batch) {
        smoother.Smooth(batch, now += scanMs);
        return batch;
    };
    frame({Sample(1, true, 0.50, 0.50)});
    EXPECT_NE(frame({Sample(1, true, 0.52, 0.50)}).front().x, 0.52) << "filtered";
    // The lift into hover where the sensor saw it, at once.
    EXPECT_EQ(frame({Sample(1, false, 0.60, 0.55)}).front().x, 0.60);
    EXPECT_NE(frame({Sample(1, false, 0.62, 0.55)}).front().x, 0.62) << "hover is smoothed too";
    // Landing again: the touch-down where it lands.
    EXPECT_EQ(frame({Sample(1, true, 0.70, 0.55)}).front().x, 0.70);
    // An empty batch is no frame: the contact goes on.
    frame({});
    EXPECT_NE(frame({Sample(1, true, 0.72, 0.55)}).front().x, 0.72);
    // Missing from a frame: ended. The same id later is a new contact, taken as it comes; the
    // other contact of that frame is new too.
    frame({Sample(2, true, 0.2, 0.2)});
    const std::vector<TouchEvent> next =
        frame({Sample(1, true, 0.1, 0.9), Sample(2, true, 0.3, 0.2)});
    EXPECT_EQ(next[0].x, 0.1);
    EXPECT_NE(next[1].x, 0.3);
}

class Collecting : public orvo::pc::tavik::ITouchQueueInteraction {
public:
    void EnqueueTouchEvents(std::vector<TouchEvent>& batch) override {
        xs.push_back(batch.front().x);
        batch.clear();
    }
    bool DequeueTouchEvents(std::vector<TouchEvent>&) override { return false; }
    std::vector<double> xs;
};

TEST(Smoothing, TheStageHandsEveryBatchOnAndSmoothsOnlyWhenEnabled) {
    for (bool enabled : {false, true}) {
        Collecting next;
        SmoothingSettings settings;
        settings.enabled = enabled;
        double now = 0;
        tavik::host::SmoothingStage stage(next, settings, [&] { return now; });
        for (double x : {0.5, 0.6, 0.7}) {
            std::vector<TouchEvent> batch = {Sample(1, true, x, 0.5)};
            now += scanMs;
            stage.EnqueueTouchEvents(batch);
        }
        ASSERT_EQ(next.xs.size(), 3u);
        EXPECT_EQ(next.xs[0], 0.5);
        if (enabled)
            EXPECT_LT(next.xs[2], 0.7);
        else
            EXPECT_EQ(next.xs[2], 0.7);
    }
}

} // namespace
