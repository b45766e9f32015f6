// What a session tells, from the library's counts: refusals recovered or frames dropped, the
// sensor absent, in use, gone and back; and the settings, the release delay, the smoothing and
// the picture as the options and the settings file choose them.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Usb.h>
#include <tavik_win32/sim/User32.h>

#include "DemoRuns.h"
#include "HostFakes.h"
#include "ScratchFolder.h"
#include "host/CommandLine.h"
#include "host/Session.h"
#include "host/Settings.h"
#include "support/Eventually.h"
#include "tavik/TavikDeviceReader.h"

namespace {

using tavik::host::ScreenPoint;
using tavik::test::Count;
using tavik::test::DemoArguments;
using tavik::test::GestureFile;
using tavik::test::Held;
using Scratch = tavik::test::ScratchFolder;

std::string Contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

struct OutcomeCase {
    const char* name;
    int notReadyAnswers; // the system's first answers to InjectTouchInput
    int exitCode;
    const char* says;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << c.name;
}

class Outcomes : public testing::TestWithParam<OutcomeCase> {};

// The session's status comes from the injector's counts: a frame the system took after a retry
// is a frame accepted; frames the injector gave up on fail the session, with how many.
TEST_P(Outcomes, ComeFromTheInjectorsCounts) {
    const OutcomeCase& c = GetParam();
    Scratch scratch;
    for (int i = 0; i < c.notReadyAnswers; ++i)
        tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_NOT_READY);
    const tavik::test::DemoRun run = tavik::test::RunDemo(
        DemoArguments("--svg " + scratch.Path("p.svg") + " --replay " +
                      GestureFile(scratch, "held.txt", Held(1, 0.5, 0.5, 0, 200))),
        false);
    EXPECT_EQ(run.result.exitCode, c.exitCode) << run.err;
    EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
    tavik::sim::ForgetActiveTouchPointers();
}

INSTANTIATE_TEST_SUITE_P(
    Demo, Outcomes,
    testing::Values(
        OutcomeCase{"Clean", 0, 0, " refused\n"},
        // How many frames the one retry carries depends on how many were queued behind it.
        OutcomeCase{"NotReadyRetried", 1, 0, " accepted after a retry, 1 refusal (not ready 1))"},
        OutcomeCase{"FramesDropped", 100000, 1, "dropped by the injector"}),
    [](const testing::TestParamInfo<OutcomeCase>& param) { return std::string(param.param.name); });

// A press the sensor pauses on for 500 ms: lifted and touched anew after the default 100 ms
// (and said so), held as one touch through it with --release-after 1000, while the system's
// 100 ms expiry of injected contacts is in force.
TEST(ReleaseDelay, HoldsAPressThroughASensorPause) {
    Scratch scratch;
    std::vector<tavik::host::SensorFrame> frames = Held(1, 0.5, 0.5, 0, 300);
    frames.pop_back(); // no lift: the sensor falls silent with the finger down
    for (const tavik::host::SensorFrame& f : Held(1, 0.5, 0.5, 800, 1100))
        frames.push_back(f);
    const std::string gesture = GestureFile(scratch, "paused.txt", frames);
    for (const bool held : {false, true}) {
        tavik::sim::Reset();
        tavik::sim::UseVirtualTime(true);
        tavik::sim::SetTouchInjectionTimeoutRule(true);
        const tavik::test::DemoRun run = tavik::test::RunDemo(
            DemoArguments(std::string(held ? "--release-after 1000 " : "") + "--svg " +
                          scratch.Path("p.svg") + " --replay " + gesture));
        EXPECT_EQ(run.result.exitCode, 0) << run.err;
        EXPECT_EQ(Count(run.out, "  down "), held ? 1u : 2u) << run.out;
        EXPECT_EQ(run.out.find("1 contact on the surface lifted after the release delay") ==
                      std::string::npos,
                  held)
            << run.out;
        size_t downs = 0;
        for (const tavik::host::SystemFrame& frame : run.frames)
            for (const tavik::host::SystemContact& contact : frame.contacts)
                downs += (contact.pointerFlags & POINTER_FLAG_DOWN) != 0 ? 1 : 0;
        EXPECT_EQ(downs, held ? 1u : 2u) << "as the system saw it";
    }
}

// A still finger that trembles by a few pixels: --smooth steadies what the system receives.
TEST(Smoothing, TheOptionSteadiesWhatTheSystemReceives) {
    Scratch scratch;
    std::mt19937 random(5);
    std::normal_distribution<double> tremble(0.0, 0.002);
    std::vector<tavik::host::SensorFrame> frames;
    for (double t = 0; t < 600; t += 8) {
        tavik::host::SensorContact finger;
        finger.id = 3;
        finger.x = 0.5 + tremble(random);
        finger.y = 0.5 + tremble(random);
        frames.push_back({t, {finger}});
    }
    const std::string gesture = GestureFile(scratch, "still.txt", frames);
    double spread[2] = {0, 0};
    for (const bool smooth : {false, true}) {
        tavik::sim::Reset();
        const tavik::test::DemoRun run = tavik::test::RunDemo(DemoArguments(
            std::string(smooth ? "--smooth " : "") + "--svg " + scratch.Path("p.svg") +
            " --replay " + gesture));
        EXPECT_EQ(run.result.exitCode, 0) << run.err;
        const std::vector<ScreenPoint> at = tavik::test::ContactPositions(run.frames, 0);
        ASSERT_GT(at.size(), 50u);
        double sum = 0;
        for (size_t i = 1; i < at.size(); ++i)
            sum += std::hypot(at[i].x - at[i - 1].x, at[i].y - at[i - 1].y);
        spread[smooth ? 1 : 0] = sum / static_cast<double>(at.size() - 1);
    }
    EXPECT_LT(spread[1], spread[0] / 2) << spread[0] << " px a frame, smoothed " << spread[1];
}

// Settings: the per-user file under the options, --save writing the choice once it was checked,
// and a file that breaks a rule stopping everything in one line.
TEST(Settings, ThePerUserFileTheOptionsOverItSaveAndABadFile) {
    Scratch scratch;
    const std::string home = scratch.Path("home");
    const std::string file = home + "/.config/tavik/tavik_forward.ini";
    std::filesystem::create_directories(home + "/.config/tavik");
    std::ofstream(file) << "[screen]\nrotate = 90\n[contacts]\nrelease-after = 500\n";
    const auto environment = [&home](const char* name) -> const char* {
        return std::string(name) == "HOME" ? home.c_str() : nullptr;
    };
    std::string error;
    std::optional<tavik::host::ForwarderOptions> options =
        tavik::host::ParseForwarderOptions({"--rotate", "180"}, error);
    ASSERT_TRUE(options) << error;
    tavik::host::SessionPlan plan;
    ASSERT_TRUE(tavik::host::PlanSession(options->session, environment, plan, error)) << error;
    EXPECT_EQ(plan.settingsPath, file);
    EXPECT_EQ(plan.settings.orientation.rotation, 180) << "the option wins";
    EXPECT_EQ(plan.settings.releaseAfterMs, 500.0) << "the file's";

    const std::string config = scratch.Path("new/mine.ini");
    tavik::test::DemoRun run = tavik::test::RunDemo(DemoArguments(
        "--config " + config + " --save --flip x --monitor 1 --svg " + scratch.Path("p.svg")));
    EXPECT_EQ(run.result.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("settings saved to " + config), std::string::npos) << run.out;
    tavik::host::ForwarderSettings saved;
    ASSERT_TRUE(tavik::host::LoadSettings(config, true, saved, error)) << error;
    EXPECT_EQ(saved.orientation.flip, tavik::host::Flip::X);
    EXPECT_EQ(saved.monitor, 1);

    tavik::sim::Reset();
    const std::string bad = scratch.Write("bad.ini", "[screen]\nrotate = 45\n");
    run = tavik::test::RunDemo(DemoArguments("--config " + bad));
    EXPECT_EQ(run.result.exitCode, 2);
    EXPECT_EQ(Count(run.err, "\n"), 1u) << run.err;
    EXPECT_NE(run.err.find(bad + ":2: rotate: the rotation is 0, 90, 180 or 270"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out.find("forwarded:"), std::string::npos) << "nothing ran";
    // A monitor that is not there is known before anything runs, too.
    run = tavik::test::RunDemo(DemoArguments("--monitor 3"));
    EXPECT_EQ(run.result.exitCode, 2);
    EXPECT_NE(run.err.find("there is no monitor 3; the system has 1"), std::string::npos)
        << run.err;
}

// The picture of a session as tavik_forward draws it: the forwarder's own account, the edges of
// the monitor it covers and of the desktop.
TEST(Picture, OfTheForwardersOwnAccountWithTheMonitors) {
    Scratch scratch;
    const tavik::test::DemoRun run = tavik::test::RunDemo(
        DemoArguments("--desktop -1920,0,3840,1080 --monitor 2 --svg " + scratch.Path("p.svg")),
        false);
    ASSERT_EQ(run.result.exitCode, 0) << run.err;
    const std::string svg = Contents(scratch.Path("p.svg"));
    EXPECT_NE(svg.find("as the forwarder asked for them"), std::string::npos);
    EXPECT_NE(svg.find("monitor 2"), std::string::npos);
    EXPECT_NE(svg.find("desktop"), std::string::npos);
    EXPECT_NE(svg.find("sensor 2 (pointer 1): 0.040 s to "), std::string::npos) << svg;
}

// Lines from whichever thread writes them, read by the test while the session runs.
class LockedLines : public std::stringbuf {
public:
    std::string Text() {
        std::lock_guard<std::recursive_mutex> guard(lock);
        return str();
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        return std::stringbuf::xsputn(s, n);
    }
    int_type overflow(int_type c) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        return std::stringbuf::overflow(c);
    }

private:
    std::recursive_mutex lock; // xsputn may overflow
};

// A session of tavik_forward's on the simulated machine, with the library's reader and the
// host fake's injector.
class Waiting : public testing::Test {
protected:
    void SetUp() override { tavik::sim::UseVirtualTime(true); }

    std::unique_ptr<tavik::host::Session> Make(double waitSeconds) {
        tavik::host::SessionPlan plan;
        plan.waitSeconds = waitSeconds;
        plan.followDisplay = false;
        tavik::host::SessionParts parts;
        parts.clock = [] { return tavik::sim::NowMs(); };
        parts.makeInjector = [this] { return injector; };
        auto session = std::make_unique<tavik::host::Session>(plan, parts, out, err);
        EXPECT_TRUE(session->Prepare());
        EXPECT_TRUE(session->Start());
        return session;
    }
    bool Says(const std::string& line) {
        return tavik::test::Eventually([&] { return lines.Text().find(line) != std::string::npos; });
    }

    std::shared_ptr<tavik::test::RecordingInjector> injector =
        std::make_shared<tavik::test::RecordingInjector>();
    LockedLines lines;
    LockedLines problems;
    std::ostream out{&lines};
    std::ostream err{&problems};
};

TEST_F(Waiting, TellsNoSensorFromOneInUseByAnotherProgram) {
    std::unique_ptr<tavik::host::Session> session = Make(5);
    ASSERT_TRUE(Says("waiting for the touch sensor: no touch sensor found (for 5 s)"));
    ASSERT_TRUE(tavik::test::Eventually([&] { return session->Finished(); }));
    EXPECT_EQ(session->Finish(), 1);
    EXPECT_NE(problems.Text().find("no touch sensor within the time allowed (--wait): no touch "
                                   "sensor found"),
              std::string::npos)
        << problems.Text();

    tavik::sim::UsbDevice sensor = tavik::sim::AttachUsbDevice(tavik::sim::TouchSensorDescription());
    orvo::pc::tavik::TavikDeviceReader other;
    ASSERT_EQ(other.Open(), 1);
    session = Make(tavik::host::waitForever);
    ASSERT_TRUE(Says("waiting for the touch sensor: the touch sensor is in use by another "
                     "program"));
    other.Close();
    ASSERT_TRUE(Says("the touch sensor is there (after "));
    ASSERT_TRUE(Says("firmware: "));
    EXPECT_FALSE(session->Finished());
    session->Stop();
    EXPECT_EQ(session->Finish(), 0) << problems.Text();
}

TEST_F(Waiting, WaitsTheSameWayAfterAnUnplugAndSaysWhenTheSensorIsBack) {
    tavik::sim::UsbDevice sensor = tavik::sim::AttachUsbDevice(tavik::sim::TouchSensorDescription());
    std::unique_ptr<tavik::host::Session> session = Make(tavik::host::waitForever);
    ASSERT_TRUE(Says("firmware: "));
    ASSERT_TRUE(tavik::test::Eventually([&] { return sensor.PendingReads() == 1; }));
    tavik::sim::AttachUsbDeviceAt(tavik::sim::NowMs() + 15000.0,
                                  tavik::sim::TouchSensorDescription());
    sensor.Unplug();
    ASSERT_TRUE(Says("the touch sensor went away"));
    ASSERT_TRUE(Says("waiting for the touch sensor: no touch sensor found\n"));
    ASSERT_TRUE(Says("still waiting for the touch sensor after 1"));
    ASSERT_TRUE(Says("the touch sensor is back (firmware "));
    session->Stop();
    EXPECT_EQ(session->Finish(), 0) << problems.Text();
    tavik::sim::UsbDevices().back().Unplug();
}

} // namespace
