// The demo: what it does without an injector, with a faulty gesture file, and end to end with
// the library's two halves on the simulated machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Usb.h>

#include "DemoRuns.h"
#include "HostFakes.h"
#include "ScratchFolder.h"
#include "demo/Demo.h"
#include "demo/SimulatedSystem.h"
#include "host/Gesture.h"
#include "support/FedReader.h"
#include "tavik/TouchInjectorWin8.h"

namespace {

using tavik::demo::DemoOptions;
using tavik::demo::DemoResult;
using tavik::demo::DemoSeams;
using tavik::demo::RunDemo;

// Each test's files in a folder of its own, gone with the test.
class Demo : public testing::Test {
protected:
    std::string TempPath(const std::string& name) const { return scratch.Path(name); }

    tavik::test::ScratchFolder scratch;
};

TEST_F(Demo, SaysSoWhenTouchInjectionIsUnavailable) {
    DemoOptions options;
    options.fast = true;
    options.session.svgPath = TempPath("picture.svg");
    DemoSeams seams;
    seams.makeInjector = [] { return std::shared_ptr<orvo::pc::tavik::ITouchInjector>(); };
    std::ostringstream out;
    std::ostringstream err;
    const DemoResult result = RunDemo(options, seams, out, err);

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(err.str().find("touch injection is unavailable"), std::string::npos) << err.str();
    EXPECT_EQ(out.str().find("forwarded:"), std::string::npos) << out.str();
    EXPECT_TRUE(result.svgPath.empty());
    EXPECT_FALSE(std::filesystem::exists(options.session.svgPath));
    ASSERT_EQ(tavik::sim::UsbDevices().size(), 1u);
    EXPECT_EQ(tavik::sim::UsbDevices().front().ReadsPosted(), 0u);
}

TEST_F(Demo, PlaysNothingOfAFaultyGestureFile) {
    DemoOptions options;
    options.fast = true;
    options.replayPath = TempPath("gesture.txt");
    std::ofstream(options.replayPath) << "# mine\n+8 01 02\n+8 01 0g\n";
    std::ostringstream out;
    std::ostringstream err;
    const DemoResult result = RunDemo(options, DemoSeams{}, out, err);

    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(err.str().find(options.replayPath + ":3: '0g' is not hexadecimal"), std::string::npos)
        << err.str();
    EXPECT_TRUE(tavik::sim::UsbDevices().empty()) << "no sensor was even attached";
    EXPECT_EQ(result.reportsPlayed, 0u);
}

TEST_F(Demo, WritesTheBuiltInGestureForUsersToStartFrom) {
    DemoOptions options;
    options.writeGesturePath = TempPath("builtin.txt");
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(RunDemo(options, DemoSeams{}, out, err).exitCode, 0) << err.str();
    std::vector<std::string> messages;
    const auto parsed = tavik::host::LoadGesture(options.writeGesturePath, messages);
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(parsed.gesture.reports.size(), tavik::host::BuiltInGesture().reports.size());
}

// A reader with just enough of a pump for the demo's sake: the fed reader, opened on the sensor
// the demo attached, pumping by feeding the library's decoder.
class MinimalPumpReader : public tavik::test::FedReader {
public:
    MinimalPumpReader() : FedReader(tavik::sim::UsbDevices().back()) {}
    int Open() override { return Opened() ? 1 : 0; }
    int GetFirmwareVersion(std::wstring* version) override {
        *version = L"minimal";
        return 1;
    }
    int PumpData(orvo::pc::tavik::ITouchQueueInteraction* consumer) override {
        return PumpByFeeding(*consumer);
    }
};

using tavik::test::Count;

// The demo's own work, the playing of the gesture at its times and the forwarding, with stand-ins
// for the library's pump and injector: the injector flags what the system would refuse.
TEST_F(Demo, PlaysTheBuiltInGestureOnTime) {
    auto injector =
        std::make_shared<tavik::test::StrictInjector>([] { return tavik::sim::NowMs(); });
    DemoSeams seams;
    seams.makeInjector = [&] { return injector; };
    seams.makeReader = [] { return std::make_unique<MinimalPumpReader>(); };
    DemoOptions options;
    options.fast = true;
    options.session.svgPath = TempPath("picture.svg");
    std::ostringstream out;
    std::ostringstream err;
    const DemoResult result = RunDemo(options, seams, out, err);

    EXPECT_EQ(result.exitCode, 0) << err.str();
    for (const std::string& problem : injector->problems)
        ADD_FAILURE() << "injector: " << problem;
    EXPECT_TRUE(injector->released);
    EXPECT_EQ(result.firmware, "minimal");
    EXPECT_EQ(result.reportsPlayed, result.reportsInGesture);
    EXPECT_EQ(result.stats.counters.reports, result.reportsInGesture);
    EXPECT_EQ(result.stats.Refused(), 0u);
    // The trace: seven fingers down, the two halves of the gesture each ending in silence.
    const std::string trace = out.str();
    EXPECT_EQ(Count(trace, "  down "), 7u) << trace;
    EXPECT_EQ(Count(trace, "(no report for 100 ms)"), 2u) << trace;
    EXPECT_NE(trace.find("forwarded: " + std::to_string(result.reportsInGesture) + " reports"),
              std::string::npos)
        << trace;
    // The trace runs on the machine's clock: the first finger touches 24 ms in.
    EXPECT_NE(trace.find("      24 ms  down   sensor   1 -> pointer  0"), std::string::npos)
        << trace;
    std::ifstream svg(result.svgPath);
    const std::string picture((std::istreambuf_iterator<char>(svg)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(Count(picture, "<g id=\"stroke"), 7u);
}

// The longest stretch in hover that the picture draws: the largest extent, in the picture's
// units, of the points of a hover path.
double LongestHover(const std::string& picture) {
    double longest = 0.0;
    const std::string mark = "<path class=\"hover\" d=\"";
    for (size_t at = picture.find(mark); at != std::string::npos;
         at = picture.find(mark, at + 1)) {
        const size_t from = at + mark.size();
        std::istringstream points(picture.substr(from, picture.find('"', from) - from));
        double left = 1e9, right = -1e9, top = 1e9, bottom = -1e9;
        std::string step;
        for (double x = 0, y = 0; points >> step >> y;) {
            x = std::stod(step.substr(1));
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
        longest = std::max({longest, right - left, bottom - top});
    }
    return longest;
}

// The main job: the built-in gesture from the simulated sensor through the library's reader and
// injector to the simulated system, with nothing refused.
TEST_F(Demo, ForwardsTheBuiltInGestureThroughTheLibrary) {
    DemoOptions options;
    options.fast = true;
    options.session.svgPath = TempPath("picture.svg");
    std::ostringstream out;
    std::ostringstream err;
    tavik::demo::SimulatedSystemFrames system;
    DemoSeams seams;
    seams.systemFrames = &system;
    const DemoResult result = RunDemo(options, seams, out, err);

    EXPECT_EQ(result.exitCode, 0) << err.str();
    for (const std::string& problem : result.problems)
        ADD_FAILURE() << problem;
    EXPECT_EQ(result.firmware, "2.15");
    EXPECT_EQ(result.reportsPlayed, result.reportsInGesture);
    EXPECT_EQ(result.stats.counters.reports, result.reportsInGesture);
    EXPECT_EQ(result.stats.Refused(), 0u);
    EXPECT_EQ(result.stats.counters.skippedContacts, 0u);
    EXPECT_NE(out.str().find("forwarded: " + std::to_string(result.reportsInGesture) + " reports"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("trajectories: " + result.svgPath), std::string::npos);
    std::ifstream svg(result.svgPath);
    const std::string picture((std::istreambuf_iterator<char>(svg)),
                              std::istreambuf_iterator<char>());
    EXPECT_NE(picture.find("<g id=\"stroke7\">"), std::string::npos) << "seven fingers";
    // The system's strokes carry the sensor ids, and the times of the trace: sensor 1 comes into
    // range at 0 ms and sensor 2 touches at 40 ms, as the trace says.
    EXPECT_NE(picture.find("sensor 1 (pointer 0): 0.000 s to "), std::string::npos) << picture;
    EXPECT_NE(picture.find("sensor 2 (pointer 1): 0.040 s to "), std::string::npos) << picture;
    EXPECT_NE(out.str().find("      40 ms  down   sensor   2 -> pointer  1"), std::string::npos);
    // A finger drifts away in hover: its stretch is long enough for the dashes to show (a dash
    // and its gap are 10 units).
    EXPECT_GT(LongestHover(picture), 30.0) << picture;
}

} // namespace
