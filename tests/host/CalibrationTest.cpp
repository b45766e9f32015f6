// Calibration: the least-squares fit, and the flow of targets and touches played by a scripted
// gesture through the library's decoder on the simulated machine.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support/FedReader.h"
#include "host/Calibration.h"
#include "host/CalibrationFlow.h"
#include "host/Gesture.h"
#include "host/ScreenMapping.h"

namespace {

using tavik::host::AffineMap;
using tavik::host::CalibrationFlow;
using tavik::host::CalibrationOutcome;
using tavik::host::CalibrationTouch;
using tavik::host::SensorPoint;
using tavik::host::TargetRect;

const TargetRect monitor{-1920, 0, 1920, 1080}; // left of the primary one: offsets must hold

// Where the sensor reports a finger at a place of the monitor (in fractions): the glass sits a
// little off, a little small and a little turned. Calibration must undo this.
SensorPoint SensorAt(SensorPoint screen) {
    return SensorPoint{0.96 * screen.x + 0.03 * screen.y + 0.015,
                       -0.02 * screen.x + 1.02 * screen.y - 0.01};
}

TEST(CalibrationFit, RecoversTheMapFromExactTouches) {
    std::vector<CalibrationTouch> touches;
    for (SensorPoint target : {SensorPoint{0.1, 0.1}, SensorPoint{0.9, 0.1}, SensorPoint{0.9, 0.9},
                               SensorPoint{0.1, 0.9}, SensorPoint{0.5, 0.5}})
        touches.push_back(CalibrationTouch{SensorAt(target), target});
    std::string error;
    const auto fit = FitCalibration(touches, 1920, 1080, error);
    ASSERT_TRUE(fit) << error;
    EXPECT_LT(fit->maxPx, 1e-6);
    // Anywhere on the surface, not only at the targets: the sensor's view maps back to the place.
    for (double u = 0; u <= 1.0; u += 0.125)
        for (double v = 0; v <= 1.0; v += 0.125) {
            const SensorPoint back = fit->map.Apply(SensorAt({u, v}));
            EXPECT_NEAR(back.x, u, 1e-9);
            EXPECT_NEAR(back.y, v, 1e-9);
        }
}

TEST(CalibrationFit, RefusesTooFewTouchesAndTouchesOnALine) {
    std::string error;
    const std::vector<CalibrationTouch> two = {{{0.1, 0.1}, {0.1, 0.1}}, {{0.9, 0.9}, {0.9, 0.9}}};
    EXPECT_FALSE(FitCalibration(two, 1920, 1080, error));
    EXPECT_NE(error.find("at least three"), std::string::npos) << error;
    std::vector<CalibrationTouch> line = two;
    line.push_back({{0.5, 0.5}, {0.5, 0.5}});
    EXPECT_FALSE(FitCalibration(line, 1920, 1080, error));
    EXPECT_NE(error.find("one line"), std::string::npos) << error;
}

TEST(CalibrationFit, TheIdentityIsThePlainMappingAndFollowsAResolutionChange) {
    for (const TargetRect& rect : {TargetRect{0, 0, 1920, 1080}, TargetRect{0, 0, 1280, 720},
                                   TargetRect{-1080, -200, 1080, 1920}})
        for (double x : {0.0, 0.3, 0.5, 32767.0 / 32768.0, 1.0, 1.5})
            for (double y : {0.0, 0.9, 1.0}) {
                const auto calibrated = MapCalibrated(rect, AffineMap{}, SensorPoint{x, y});
                const auto plain = MapToScreen(rect, x, y);
                EXPECT_EQ(calibrated.x, plain.x) << x << "," << y;
                EXPECT_EQ(calibrated.y, plain.y) << x << "," << y;
            }
    // Kept in fractions of the monitor: after 1920x1080 became 1280x720, the sensor's (0.9, 0.9)
    // lands 90 % across and down, on (1152, 648).
    const auto p = MapCalibrated(TargetRect{0, 0, 1280, 720}, AffineMap{}, SensorPoint{0.9, 0.9});
    EXPECT_EQ(p.x, 1152);
    EXPECT_EQ(p.y, 648);
}

// One press of the script: which target, how far off (pixels) the finger comes down, how long
// it is held, and what goes wrong.
struct Press {
    size_t target;
    double offX = 0, offY = 0;
    double holdMs = 400;
    bool secondFinger = false;
    double slidePx = 0;      // the finger slides this far while held
    bool silentLift = false; // the sensor stops reporting instead of reporting the lift
    double landingPx = 0;    // the finger rolls this far during its first 50 ms on the glass
};

// Plays presses, frame by frame at 125 Hz, through the library's decoder into the flow, with
// ticks between frames as the forwarder gives them.
class Script : public orvo::pc::tavik::ITouchQueueInteraction {
public:
    explicit Script(CalibrationFlow& f) : flow(f) {}

    void Play(const Press& p) {
        const TargetRect& m = monitor;
        const auto target = flow.Targets()[p.target];
        // A person hits a target within a few pixels, and a held finger jitters.
        std::normal_distribution<double> aim(0.0, 3.0);
        std::normal_distribution<double> jitter(0.0, 1.5 / m.width);
        const double u = (target.x - m.left + 0.5 + p.offX + aim(noise)) / m.width;
        const double v = (target.y - m.top + 0.5 + p.offY + aim(noise)) / m.height;
        for (double t = 0; t <= p.holdMs; t += 8) {
            tavik::host::SensorFrame frame{nowMs, {}};
            const double slide =
                (p.slidePx * t / p.holdMs + (t < 50 ? p.landingPx : 0.0)) / m.width;
            const SensorPoint at = SensorAt({u + slide, v});
            frame.contacts.push_back(Contact(7, true, at.x + jitter(noise), at.y + jitter(noise)));
            if (p.secondFinger && t > 100)
                frame.contacts.push_back(Contact(8, true, 0.5, 0.5));
            Send(frame);
        }
        if (!p.silentLift)
            Send(tavik::host::SensorFrame{nowMs, {Contact(7, false, 0, 0)}});
        // The pause before the next target.
        for (int i = 0; i < 30; ++i)
            Tick();
    }

    void EnqueueTouchEvents(std::vector<orvo::pc::tavik::TouchEvent>& batch) override {
        flow.OnBatch(batch, nowMs);
        batch.clear();
    }
    bool DequeueTouchEvents(std::vector<orvo::pc::tavik::TouchEvent>&) override { return false; }

private:
    static tavik::host::SensorContact Contact(uint8_t id, bool touching, double x, double y) {
        tavik::host::SensorContact c;
        c.id = id;
        c.touching = touching;
        c.x = x;
        c.y = y;
        return c;
    }
    void Send(const tavik::host::SensorFrame& frame) {
        for (const tavik::host::TimedReport& report : tavik::host::RenderFrames({frame}))
            sensor.Feed(report.bytes, *this);
        Tick();
    }
    void Tick() {
        nowMs += 8;
        flow.OnTick(nowMs);
    }

    CalibrationFlow& flow;
    tavik::test::FedReader sensor;
    std::mt19937 noise{19};
    double nowMs = 1000;
};

struct FlowCase {
    const char* name;
    std::vector<Press> presses;
    CalibrationOutcome outcome;
    uint64_t refusals;
    const char* notice; // in the screen's detail at the end
};

void PrintTo(const FlowCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<Press> EveryTarget() {
    return {{0}, {1}, {2}, {3}, {4}};
}

std::vector<Press> With(std::vector<Press> presses, size_t at, std::vector<Press> inserted) {
    presses.insert(presses.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(),
                   inserted.end());
    return presses;
}

class Flow : public testing::TestWithParam<FlowCase> {};

TEST_P(Flow, TakesTheTouchesRefusesOutliersAndFits) {
    const FlowCase& c = GetParam();
    CalibrationFlow flow({monitor, {}, 1, 2});
    Script script(flow);
    for (const Press& p : c.presses)
        script.Play(p);

    EXPECT_EQ(flow.Outcome(), c.outcome) << flow.Screen().detail;
    EXPECT_EQ(flow.Refusals(), c.refusals) << flow.Screen().detail;
    EXPECT_NE(flow.Screen().detail.find(c.notice), std::string::npos) << flow.Screen().detail;
    EXPECT_EQ(flow.Screen().finished, c.outcome != CalibrationOutcome::Going);
    if (c.outcome != CalibrationOutcome::Done) {
        EXPECT_FALSE(flow.Fit());
        return;
    }
    ASSERT_TRUE(flow.Fit());
    // The residual over the touches taken is the aim's, not the outlier's.
    EXPECT_LT(flow.Fit()->rmsPx, 5.0);
    EXPECT_LT(flow.Fit()->maxPx, 10.0);
    // Everywhere on the monitor a finger now lands within a few pixels of where it touched.
    for (double u = 0.05; u < 1.0; u += 0.1)
        for (double v = 0.05; v < 1.0; v += 0.1) {
            const auto p = MapCalibrated(monitor, flow.Fit()->map, SensorAt({u, v}));
            EXPECT_NEAR(p.x, monitor.left + u * monitor.width, 8.0) << u << "," << v;
            EXPECT_NEAR(p.y, monitor.top + v * monitor.height, 8.0) << u << "," << v;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Script, Flow,
    testing::Values(
        FlowCase{"EveryTargetOnce", EveryTarget(), CalibrationOutcome::Done, 0, "residual"},
        // 120 px off: near enough to count as a touch of the target, but not with the others.
        // Its opposite corner disagrees with the rest alike, so both are asked for again.
        FlowCase{"OutlierAskedAgain",
                 [] {
                     std::vector<Press> p = EveryTarget();
                     p[2].offX = 90;
                     p[2].offY = -80;
                     p.insert(p.end(), {{0}, {2}});
                     return p;
                 }(),
                 CalibrationOutcome::Done, 1, "residual"},
        FlowCase{"OutlierInTheCentre",
                 [] {
                     std::vector<Press> p = EveryTarget();
                     p[4].offY = 70;
                     p.push_back({4});
                     return p;
                 }(),
                 CalibrationOutcome::Done, 1, "residual"},
        FlowCase{"OutlierTwice",
                 [] {
                     std::vector<Press> p = EveryTarget();
                     p[2].offX = 90;
                     p.insert(p.end(), {{0}, {2, 0, 100}});
                     return p;
                 }(),
                 CalibrationOutcome::Failed, 2,
                 "the top left and bottom right targets were refused 2 times"},
        FlowCase{"WrongTargetThenRight", With(EveryTarget(), 1, {{1, -1500, 0}}),
                 CalibrationOutcome::Done, 1, "residual"},
        FlowCase{"WrongTargetTwice",
                 {{0}, {1, -1500, 0}, {1, 0, 800}},
                 CalibrationOutcome::Failed,
                 2,
                 "top right target was refused 2 times"},
        // Handling errors are asked for again without using a try.
        FlowCase{"TwoFingersTooShortAndSliding",
                 With(EveryTarget(), 0,
                      {{0, 0, 0, 400, true},
                       {0, 0, 0, 150},
                       {0, 0, 0, 400, false, 60},
                       {0, 0, 0, 400, true}}),
                 CalibrationOutcome::Done, 4, "residual"},
        FlowCase{"FingerRollsAsItLands",
                 [] {
                     std::vector<Press> p = EveryTarget();
                     for (Press& each : p)
                         each.landingPx = 40;
                     return p;
                 }(),
                 CalibrationOutcome::Done, 0, "residual"},
        FlowCase{"SensorSilentAtTheLift",
                 [] {
                     std::vector<Press> p = EveryTarget();
                     for (Press& each : p)
                         each.silentLift = true;
                     return p;
                 }(),
                 CalibrationOutcome::Done, 0, "residual"},
        FlowCase{"NotFinished", {{0}, {1}}, CalibrationOutcome::Going, 0, ""}),
    [](const testing::TestParamInfo<FlowCase>& param) { return std::string(param.param.name); });

TEST(Flow, TellsTheScreenWhatToShowAndEndsOnCancel) {
    CalibrationFlow flow({monitor, {}, 2, 2});
    Script script(flow);
    tavik::host::CalibrationScreen screen = flow.Screen();
    EXPECT_TRUE(screen.showTarget);
    EXPECT_EQ(screen.target.x, monitor.left + 192);
    EXPECT_EQ(screen.target.y, 108);
    EXPECT_NE(screen.headline.find("top left target"), std::string::npos) << screen.headline;
    EXPECT_NE(screen.headline.find("(1 of 5)"), std::string::npos) << screen.headline;
    // Two touches for each target: the first one's touch does not move on yet.
    script.Play({0});
    EXPECT_EQ(flow.CurrentTarget(), 0u);
    script.Play({0});
    screen = flow.Screen();
    EXPECT_EQ(flow.CurrentTarget(), 1u);
    EXPECT_NE(screen.headline.find("top right target"), std::string::npos) << screen.headline;
    EXPECT_EQ(screen.target.x, monitor.left + 1728);
    flow.Cancel();
    EXPECT_EQ(flow.Outcome(), CalibrationOutcome::Cancelled);
    EXPECT_TRUE(flow.Screen().finished);
    EXPECT_FALSE(flow.Screen().showTarget);
    EXPECT_FALSE(flow.Fit());
}

} // namespace
