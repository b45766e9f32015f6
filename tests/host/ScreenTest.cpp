// The screen the sensor lands on, through the whole session on the simulated machine: the
// monitors numbered and chosen, display changes followed while fingers are down, DPI, the
// orientation options, and a calibration played by a person and then used.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <tavik_win32/sim/Display.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/User32.h>

#include "DemoRuns.h"
#include "ScratchFolder.h"
#include "demo/CalibrationScript.h"
#include "host/Monitors.h"
#include "host/Settings.h"

namespace {

using tavik::host::ScreenPoint;
using tavik::host::TargetRect;
using tavik::test::Count;
using tavik::test::DemoArguments;
using tavik::test::GestureFile;
using tavik::test::Held;
using Scratch = tavik::test::ScratchFolder;

TEST(Monitors, ArePrimaryFirstThenLeftToRightAndFollowedByTheirDevice) {
    tavik::sim::SetMonitors({{1920, 0, 1280, 1024, false, L"\\\\.\\DISPLAY3"},
                             {-2560, 0, 2560, 1440, false, L"\\\\.\\DISPLAY2"},
                             {0, 0, 1920, 1080, true, L"\\\\.\\DISPLAY1"}});
    const std::vector<tavik::host::Monitor> monitors = tavik::host::CurrentMonitors();
    ASSERT_EQ(monitors.size(), 3u);
    EXPECT_TRUE(monitors[0].primary);
    EXPECT_EQ(monitors[1].rect.left, -2560);
    EXPECT_EQ(monitors[2].rect.left, 1920);
    const std::string list =
        tavik::host::FormatMonitorList(monitors, tavik::host::CurrentDesktop());
    EXPECT_NE(list.find("  1  1920x1080 at 0,0       primary  \\\\.\\DISPLAY1\n"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("  2  2560x1440 at -2560,0"), std::string::npos) << list;
    EXPECT_NE(list.find("desktop: 5760x1440 at -2560,0"), std::string::npos) << list;

    tavik::host::ForwarderSettings settings;
    std::string error;
    settings.monitor = 4;
    EXPECT_FALSE(ChooseScreen(settings, monitors, tavik::host::CurrentDesktop(), error));
    EXPECT_NE(error.find("there is no monitor 4; the system has 3"), std::string::npos) << error;
    settings.monitor = 3;
    const auto chosen = ChooseScreen(settings, monitors, tavik::host::CurrentDesktop(), error);
    ASSERT_TRUE(chosen) << error;
    EXPECT_EQ(chosen->name, "monitor 3");

    // Its resolution changes and a monitor left of the primary goes: it is still monitor 3's
    // device, now numbered 2.
    tavik::sim::SetMonitors({{1920, 0, 1024, 768, false, L"\\\\.\\DISPLAY3"},
                             {0, 0, 1920, 1080, true, L"\\\\.\\DISPLAY1"}});
    std::string note;
    tavik::host::ScreenTarget followed = FollowScreen(
        *chosen, tavik::host::CurrentMonitors(), tavik::host::CurrentDesktop(), note);
    EXPECT_EQ(followed.name, "monitor 2");
    EXPECT_EQ(followed.rect.width, 1024);
    EXPECT_TRUE(note.empty()) << note;
    // Another monitor comes in its place, and it moves on: now monitor 3.
    tavik::sim::SetMonitors({{0, 0, 1920, 1080, true, L"\\\\.\\DISPLAY1"},
                             {1920, 0, 1920, 1080, false, L"\\\\.\\DISPLAY4"},
                             {3840, 0, 1024, 768, false, L"\\\\.\\DISPLAY3"}});
    followed = FollowScreen(followed, tavik::host::CurrentMonitors(),
                            tavik::host::CurrentDesktop(), note);
    EXPECT_EQ(followed.name, "monitor 3");
    EXPECT_EQ(followed.rect.left, 3840);
    // Gone: the primary monitor, until it is back.
    tavik::sim::SetMonitors({{0, 0, 1920, 1080, true, L"\\\\.\\DISPLAY1"}});
    followed = FollowScreen(followed, tavik::host::CurrentMonitors(),
                            tavik::host::CurrentDesktop(), note);
    EXPECT_EQ(followed.name, "monitor 1 (primary)");
    EXPECT_NE(note.find("\\\\.\\DISPLAY3 is gone"), std::string::npos) << note;
    tavik::sim::SetMonitors({{0, 0, 1920, 1080, true, L"\\\\.\\DISPLAY1"},
                             {1920, 0, 1280, 1024, false, L"\\\\.\\DISPLAY3"}});
    followed = FollowScreen(followed, tavik::host::CurrentMonitors(),
                            tavik::host::CurrentDesktop(), note);
    EXPECT_EQ(followed.rect.left, 1920);
    EXPECT_EQ(followed.rect.width, 1280);
}

// A finger held at the sensor's (0.875, 0.875), a position the sensor reports exactly, while the
// display changes under it: the system
// cancels the contact, the forwarder ends it and starts it afresh, and every later sample lands
// on the new geometry.
struct DisplayChangeCase {
    const char* name;
    const char* options;
    ScreenPoint before;
    ScreenPoint after;
};

void PrintTo(const DisplayChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class DisplayChanges : public testing::TestWithParam<DisplayChangeCase> {};

TEST_P(DisplayChanges, MoveEveryLaterSampleToTheNewGeometryAndEndTheCancelledContacts) {
    const DisplayChangeCase& c = GetParam();
    Scratch scratch;
    tavik::demo::DemoOptions options = DemoArguments(
        std::string(c.options) + " --svg " + scratch.Path("picture.svg") + " --replay " +
        GestureFile(scratch, "held.txt", Held(1, 0.875, 0.875, 0, 600)));
    const tavik::test::DemoRun run = tavik::test::RunDemo(options);

    EXPECT_EQ(run.result.exitCode, 0) << run.err << run.out;
    const std::vector<ScreenPoint> positions = tavik::test::ContactPositions(run.frames, 0);
    ASSERT_GE(positions.size(), 2u) << run.out;
    EXPECT_EQ(positions.front(), c.before) << positions.front().x << "," << positions.front().y;
    EXPECT_EQ(positions.back(), c.after) << positions.back().x << "," << positions.back().y;
    EXPECT_EQ(Count(run.out, "  down "), 2u) << run.out;
    EXPECT_EQ(Count(run.out, "(display changed)"), 1u) << run.out;
    EXPECT_NE(run.out.find("display changed: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("1 contact ended (the system cancelled them)"), std::string::npos)
        << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Demo, DisplayChanges,
    testing::Values(
        DisplayChangeCase{"Resolution", "--display-change 300:0,0,1280,720", {1680, 945},
                          {1120, 630}},
        DisplayChangeCase{"Rotation", "--display-change 300:0,0,1080,1920", {1680, 945},
                          {945, 1680}},
        DisplayChangeCase{"MonitorAddedLeftOfThePrimary",
                          "--display-change 300:-1920,0,3840,1080", {1680, 945}, {1680, 945}},
        // Monitor 2 is the one left of the primary; it turns to portrait.
        DisplayChangeCase{"ChosenMonitorRotated",
                          "--desktop -1920,0,3840,1080 --monitor 2 --display-change "
                          "300:-1080,0,3000,1920,1920,1080",
                          {-240, 945},
                          {-135, 1680}}),
    [](const testing::TestParamInfo<DisplayChangeCase>& param) {
        return std::string(param.param.name);
    });

// The manifest's awareness, as tavik_forward.exe declares it to Windows.
tavik::sim::DpiAwareness ManifestAwareness() {
    std::ifstream file(TAVIK_FORWARD_MANIFEST);
    const std::string manifest((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    EXPECT_NE(manifest.find(">PerMonitorV2"), std::string::npos) << manifest;
    return manifest.find(">PerMonitorV2") != std::string::npos
               ? tavik::sim::DpiAwareness::PerMonitorAware
               : tavik::sim::DpiAwareness::Unaware;
}

// At 150 %, a host that is not DPI aware reads a 1280 x 720 desktop and maps the finger there,
// while the system takes touches in physical pixels: a finger 87.5 % across lands 58 % across. Declared aware, as tavik_forward.exe's manifest does, it lands where it touched.
TEST(Dpi, AHostThatIsNotAwareLandsShortAndTheManifestsAwarenessLandsRight) {
    struct Case {
        tavik::sim::DpiAwareness awareness;
        ScreenPoint lands;
    };
    const Case cases[] = {{tavik::sim::DpiAwareness::Unaware, {1120, 630}},
                          {ManifestAwareness(), {1680, 945}}};
    for (const Case& c : cases) {
        tavik::sim::Reset();
        Scratch scratch;
        tavik::sim::SetDisplayScale(1.5);
        tavik::sim::SetDefaultDpiAwareness(c.awareness);
        const tavik::test::DemoRun run = tavik::test::RunDemo(
            DemoArguments("--svg " + scratch.Path("picture.svg") + " --replay " +
                          GestureFile(scratch, "held.txt", Held(1, 0.875, 0.875, 0, 100))));
        EXPECT_EQ(run.result.exitCode, 0) << run.err;
        const std::vector<ScreenPoint> positions = tavik::test::ContactPositions(run.frames, 0);
        ASSERT_FALSE(positions.empty());
        EXPECT_EQ(positions.back(), c.lands) << positions.back().x << "," << positions.back().y;
    }
}

// The orientation options reach the mapping: a touch at the sensor's top-left corner (the
// injector keeps points a pixel in from the desktop's first column and row).
TEST(Orientation, TheOptionsTurnWhatTheSystemReceives) {
    struct Case {
        const char* options;
        ScreenPoint lands;
    };
    const Case cases[] = {{"", {1, 1}},
                          {"--rotate 90", {1919, 1}},
                          {"--rotate 180", {1919, 1079}},
                          {"--flip y", {1, 1079}},
                          {"--swap-axes --rotate 270 --flip x", {1919, 1079}}};
    for (const Case& c : cases) {
        tavik::sim::Reset();
        Scratch scratch;
        const tavik::test::DemoRun run = tavik::test::RunDemo(DemoArguments(
            std::string(c.options) + " --svg " + scratch.Path("picture.svg") + " --replay " +
            GestureFile(scratch, "corner.txt", Held(1, 0.0, 0.0, 0, 50))));
        EXPECT_EQ(run.result.exitCode, 0) << c.options << ": " << run.err;
        const std::vector<ScreenPoint> positions = tavik::test::ContactPositions(run.frames, 0);
        ASSERT_FALSE(positions.empty()) << c.options;
        EXPECT_EQ(positions.back(), c.lands)
            << c.options << ": " << positions.back().x << "," << positions.back().y;
    }
}

// A person calibrates on the simulated sensor (its glass off by a few per cent, one target
// touched 120 px off and asked for again); the map is saved, and a later session with the file
// puts a touch where the person touched, where the plain mapping misses by tens of pixels.
TEST(Calibration, APersonsScriptedTouchesGiveAMapThatLaterSessionsUse) {
    Scratch scratch;
    const std::string config = scratch.Path("settings/tavik_forward.ini");
    const tavik::test::DemoRun calibrating = tavik::test::RunDemo(
        DemoArguments("--calibrate --monitor 2 --desktop -1920,0,3840,1080 --config " + config));
    ASSERT_EQ(calibrating.result.exitCode, 0) << calibrating.err << calibrating.out;
    EXPECT_NE(calibrating.out.find("Touch the bottom right target"), std::string::npos)
        << calibrating.out;
    EXPECT_NE(calibrating.out.find("calibrated: residual "), std::string::npos)
        << calibrating.out;
    EXPECT_TRUE(calibrating.frames.empty()) << "nothing is injected while calibrating";
    tavik::host::ForwarderSettings saved;
    std::string error;
    ASSERT_TRUE(tavik::host::LoadSettings(config, true, saved, error)) << error;
    ASSERT_TRUE(saved.calibration);
    EXPECT_LT(saved.calibration->residualPx, 5.0);
    EXPECT_EQ(saved.monitor, 2);

    // The place 30 % across and 70 % down monitor 2, as the glass reports it.
    const TargetRect monitor{-1920, 0, 1920, 1080};
    const tavik::host::SensorPoint glass = tavik::demo::GlassView({0.3, 0.7});
    const ScreenPoint wanted{monitor.left + 576, 756};
    for (const bool calibrated : {true, false}) {
        tavik::sim::Reset();
        const tavik::test::DemoRun run = tavik::test::RunDemo(DemoArguments(
            "--desktop -1920,0,3840,1080 --svg " + scratch.Path("picture.svg") + " --replay " +
            GestureFile(scratch, "touch.txt", Held(1, glass.x, glass.y, 0, 50)) +
            (calibrated ? " --config " + config : " --monitor 2")));
        ASSERT_EQ(run.result.exitCode, 0) << run.err;
        const ScreenPoint at = tavik::test::ContactPositions(run.frames, 0).back();
        const double off = std::hypot(at.x - wanted.x, at.y - wanted.y);
        if (calibrated)
            EXPECT_LT(off, 6.0) << at.x << "," << at.y;
        else
            EXPECT_GT(off, 20.0) << at.x << "," << at.y;
    }
}

} // namespace
