// Where sensor positions land on the screen, and the host programs' options.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "demo/Demo.h"
#include "host/CommandLine.h"
#include "host/ScreenMapping.h"

namespace {

using tavik::host::MapToScreen;
using tavik::host::ParseRect;
using tavik::host::TargetRect;

struct AxisCase {
    double position; // sensor units, on both axes
    int x;           // on 1920 pixels from 100
    int y;           // on 1080 pixels from -50
};

void PrintTo(const AxisCase& c, std::ostream* os) {
    *os << c.position;
}

class Mapping : public testing::TestWithParam<AxisCase> {};

TEST_P(Mapping, SpansTheRectangleFromItsFirstToItsLastPixel) {
    const AxisCase c = GetParam();
    const tavik::host::ScreenPoint p =
        MapToScreen(TargetRect{100, -50, 1920, 1080}, c.position, c.position);
    EXPECT_EQ(p.x, c.x) << c.position;
    EXPECT_EQ(p.y, c.y) << c.position;
}

INSTANTIATE_TEST_SUITE_P(
    RawValues, Mapping,
    testing::Values(AxisCase{0.0, 100, -50},                  // raw 0: the first pixel
                    AxisCase{0.5, 1060, 490},                 // raw 16384: the middle
                    AxisCase{32767.0 / 32768.0, 2019, 1029},  // the last step below full scale
                    AxisCase{1.0, 2019, 1029},                // full scale: the last pixel
                    AxisCase{65535.0 / 32768.0, 2019, 1029}), // beyond: still the edge
    [](const testing::TestParamInfo<AxisCase>& param) {
        return "raw" + std::to_string(static_cast<int>(param.param.position * 32768.0));
    });

TEST(Mapping, AnUndefinedPositionGoesToTheFirstPixel) {
    const TargetRect rect{10, 20, 100, 100};
    EXPECT_EQ(MapToScreen(rect, -0.5, std::nan("")).x, 10);
    EXPECT_EQ(MapToScreen(rect, -0.5, std::nan("")).y, 20);
}

TEST(Rect, ParsesAndRefuses) {
    std::string error;
    const auto rect = ParseRect("-1920,0,1920,1200", error);
    ASSERT_TRUE(rect.has_value()) << error;
    EXPECT_EQ(rect->left, -1920);
    EXPECT_EQ(rect->height, 1200);
    for (const char* bad : {"", "1920x1080", "0,0,1920", "0,0,1920,1080,1", "0,0,0,1080",
                            "0,0,1920.5,1080", "0,0,1920,-1", "99999999,0,10,10"}) {
        error.clear();
        EXPECT_FALSE(ParseRect(bad, error).has_value()) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

// The settings the options make, over no settings file.
tavik::host::ForwarderSettings Resolved(const tavik::host::SessionChoice& choice) {
    tavik::host::SessionPlan plan;
    std::string error;
    EXPECT_TRUE(tavik::host::PlanSession(choice, [](const char*) { return nullptr; }, plan,
                                         error))
        << error;
    return plan.settings;
}

TEST(ForwarderOptions, ReadEveryOptionInBothForms) {
    std::string error;
    auto options = tavik::host::ParseForwarderOptions({}, error);
    ASSERT_TRUE(options);
    EXPECT_FALSE(Resolved(options->session).rect) << "the primary screen, read when the run starts";
    EXPECT_FALSE(options->simulator);
    EXPECT_TRUE(options->status);
    EXPECT_FALSE(options->listMonitors);
    EXPECT_TRUE(std::isinf(options->waitSeconds));

    options = tavik::host::ParseForwarderOptions(
        {"--rect", "1920,0,2560,1440", "--simulator=25", "--seconds=1.5", "--no-status",
         "--wait=30", "--rotate", "90", "--release-after", "2000", "--svg", "s.svg"},
        error);
    ASSERT_TRUE(options) << error;
    const tavik::host::ForwarderSettings settings = Resolved(options->session);
    EXPECT_EQ(settings.rect->left, 1920);
    EXPECT_EQ(settings.rect->width, 2560);
    EXPECT_EQ(settings.orientation.rotation, 90);
    EXPECT_EQ(settings.releaseAfterMs, 2000.0);
    EXPECT_TRUE(options->simulator);
    EXPECT_EQ(options->simulatorPeriodMs, 25);
    EXPECT_EQ(options->seconds, 1.5);
    EXPECT_EQ(options->waitSeconds, 30.0);
    EXPECT_FALSE(options->status);
    EXPECT_EQ(options->session.svgPath, "s.svg");

    options = tavik::host::ParseForwarderOptions(
        {"--simulator", "--rect=0,0,800,600", "--list-monitors"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->simulatorPeriodMs, 10);
    EXPECT_EQ(Resolved(options->session).rect->width, 800);
    EXPECT_TRUE(options->listMonitors);

    options = tavik::host::ParseForwarderOptions(
        {"--monitor", "2", "--record", "r.txt", "--replace-recording", "--calibrate"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(Resolved(options->session).monitor, 2);
    EXPECT_EQ(options->session.recordPath, "r.txt");
    EXPECT_TRUE(options->session.replaceRecording);
    EXPECT_TRUE(options->session.calibrate);
}

TEST(ForwarderOptions, SayWhatIsWrong) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--rect"}, "--rect needs a value"},
        {{"--rect", "10,10"}, "--rect: expected four numbers"},
        {{"--simulator=fast"}, "--simulator=PERIOD_MS"},
        {{"--simulator=2.5"}, "--simulator=PERIOD_MS"},
        {{"--seconds", "0"}, "--seconds: a number of seconds above 0"},
        {{"--wait", "-1"}, "--wait: a number of seconds from 0"},
        {{"--monitor", "0"}, "--monitor: a monitor number from 1 to 64"},
        {{"--simulator", "--record", "r.txt"}, "the simulated reader sends none"},
        {{"--simulator", "--calibrate"}, "--calibrate needs the sensor's touches"},
        {{"--calibrate", "--svg", "s.svg"}, "--calibrate forwards nothing"},
        {{"--replace-recording"}, "--replace-recording needs --record FILE"},
        {{"--rect", "0,0,10,10", "--monitor", "1"}, "--monitor and --rect both say which screen"},
        {{"--list-monitors=1"}, "--list-monitors takes no value"},
    };
    for (const auto& [arguments, message] : cases) {
        std::string error;
        EXPECT_FALSE(tavik::host::ParseForwarderOptions(arguments, error)) << message;
        EXPECT_NE(error.find(message), std::string::npos) << error;
    }
}

// Two outputs on one file, however it is spelled, are refused before anything is written: the
// picture would otherwise be renamed over the recording streamed there, or over the settings.
TEST(SessionOutputs, OnOneFileAreRefusedBeforeTheRun) {
    tavik::test::ScratchFolder scratch;
    std::filesystem::create_directory(scratch.Path("real"));
    std::filesystem::create_directory_symlink(scratch.Path("real"), scratch.Path("link"));
    const std::string a = scratch.Path("real/a.txt");
    const std::string viaLink = scratch.Path("link/a.txt");
    const std::string dotted = scratch.Path("real/../real/./a.txt");
    const std::string other = scratch.Path("real/b.txt");
    struct Case {
        std::vector<std::string> arguments;
        const char* refusal; // empty: planned
    };
    const Case cases[] = {
        {{"--record", a, "--svg", a}, "--record and --svg are the same file"},
        {{"--record", a, "--svg", dotted}, "--record and --svg are the same file"},
        {{"--record", a, "--svg", viaLink}, "--record and --svg are the same file"},
        {{"--svg", a, "--config", viaLink, "--save"}, "--svg and the settings file are the same"},
        {{"--record", a, "--config", a, "--calibrate"},
         "--record and the settings file are the same"},
        {{"--record", a, "--svg", other, "--config", scratch.Path("real/c.ini"), "--save"}, ""},
    };
    for (const Case& c : cases) {
        std::string error;
        std::optional<tavik::host::ForwarderOptions> options =
            tavik::host::ParseForwarderOptions(c.arguments, error);
        ASSERT_TRUE(options) << error;
        tavik::host::SessionPlan plan;
        const bool planned = tavik::host::PlanSession(
            options->session, [](const char*) { return nullptr; }, plan, error);
        EXPECT_EQ(planned, std::string(c.refusal).empty()) << c.arguments[1] << ": " << error;
        if (!planned) {
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        }
        EXPECT_FALSE(std::filesystem::exists(a)) << "nothing written";
    }
}

TEST(DemoOptions, ReadTheFilesAndFlags) {
    std::string error;
    auto options = tavik::demo::ParseDemoOptions(
        {"--replay", "g.txt", "--svg=out.svg", "--fast", "--rect", "0,0,1280,800"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->replayPath, "g.txt");
    EXPECT_EQ(options->session.svgPath, "out.svg");
    EXPECT_TRUE(options->fast);
    EXPECT_EQ(Resolved(options->session).rect->width, 1280);
    EXPECT_FALSE(tavik::demo::ParseDemoOptions({"--replay"}, error));
    EXPECT_FALSE(tavik::demo::ParseDemoOptions({"--svg="}, error));
    EXPECT_NE(error.find("--svg needs a file name"), std::string::npos) << error;
}

} // namespace
