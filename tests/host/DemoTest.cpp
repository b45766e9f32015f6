// The demo: what it does without an injector, with a faulty gesture file, and end to end with
// the library's two halves on the simulated machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <tavik_win32/sim/Usb.h>

#include "demo/Demo.h"
#include "host/Gesture.h"
#include "tavik/TouchInjectorWin8.h"

namespace {

using tavik::demo::DemoOptions;
using tavik::demo::DemoResult;
using tavik::demo::DemoSeams;
using tavik::demo::RunDemo;

std::string TempPath(const std::string& name) {
    return (std::filesystem::path(testing::TempDir()) /
            (std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
             name))
        .string();
}

TEST(Demo, SaysSoWhenTouchInjectionIsUnavailable) {
    DemoOptions options;
    options.fast = true;
    options.svgPath = TempPath("picture.svg");
    DemoSeams seams;
    seams.makeInjector = [] { return std::shared_ptr<orvo::pc::tavik::ITouchInjector>(); };
    std::ostringstream out;
    std::ostringstream err;
    const DemoResult result = RunDemo(options, seams, out, err);

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(err.str().find("touch injection is unavailable"), std::string::npos) << err.str();
    EXPECT_EQ(out.str().find("forwarded:"), std::string::npos) << out.str();
    EXPECT_TRUE(result.svgPath.empty());
    EXPECT_FALSE(std::filesystem::exists(options.svgPath));
    ASSERT_EQ(tavik::sim::UsbDevices().size(), 1u);
    EXPECT_EQ(tavik::sim::UsbDevices().front().ReadsPosted(), 0u);
}

TEST(Demo, PlaysNothingOfAFaultyGestureFile) {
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

TEST(Demo, WritesTheBuiltInGestureForUsersToStartFrom) {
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

// The main job: the built-in gesture from the simulated sensor through the library's reader and
// injector to the simulated system, with nothing refused.
TEST(Demo, ForwardsTheBuiltInGestureThroughTheLibrary) {
    if (!orvo::pc::tavik::TouchInjectorWin8::InitializeWin8TouchInjector())
        GTEST_SKIP() << "the library's injector cannot be created yet: the end-to-end run "
                        "waits for it";
    DemoOptions options;
    options.fast = true;
    options.svgPath = TempPath("picture.svg");
    std::ostringstream out;
    std::ostringstream err;
    const DemoResult result = RunDemo(options, DemoSeams{}, out, err);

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
}

} // namespace
