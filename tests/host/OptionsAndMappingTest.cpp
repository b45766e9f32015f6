// Where sensor positions land on the screen, and the host programs' options.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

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

TEST(ForwarderOptions, ReadEveryOptionInBothForms) {
    std::string error;
    auto options = tavik::host::ParseForwarderOptions({}, error);
    ASSERT_TRUE(options);
    EXPECT_FALSE(options->target) << "the primary screen, read when the run starts";
    EXPECT_FALSE(options->simulator);
    EXPECT_TRUE(options->status);

    options = tavik::host::ParseForwarderOptions(
        {"--rect", "1920,0,2560,1440", "--simulator=25", "--seconds=1.5", "--no-status"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->target->left, 1920);
    EXPECT_EQ(options->target->width, 2560);
    EXPECT_TRUE(options->simulator);
    EXPECT_EQ(options->simulatorPeriodMs, 25);
    EXPECT_EQ(options->seconds, 1.5);
    EXPECT_FALSE(options->status);

    options = tavik::host::ParseForwarderOptions({"--simulator", "--rect=0,0,800,600"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->simulatorPeriodMs, 10);
    EXPECT_EQ(options->target->width, 800);
}

TEST(ForwarderOptions, SayWhatIsWrong) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--rect"}, "--rect needs a value"},
        {{"--rect", "10,10"}, "--rect: expected four numbers"},
        {{"--simulator=fast"}, "--simulator=PERIOD_MS"},
        {{"--simulator=2.5"}, "--simulator=PERIOD_MS"},
        {{"--seconds", "0"}, "--seconds: a number of seconds above 0"},
    };
    for (const auto& [arguments, message] : cases) {
        std::string error;
        EXPECT_FALSE(tavik::host::ParseForwarderOptions(arguments, error)) << message;
        EXPECT_NE(error.find(message), std::string::npos) << error;
    }
}

TEST(DemoOptions, ReadTheFilesAndFlags) {
    std::string error;
    auto options = tavik::demo::ParseDemoOptions(
        {"--replay", "g.txt", "--svg=out.svg", "--fast", "--rect", "0,0,1280,800"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->replayPath, "g.txt");
    EXPECT_EQ(options->svgPath, "out.svg");
    EXPECT_TRUE(options->fast);
    EXPECT_EQ(options->target->width, 1280);
    EXPECT_FALSE(tavik::demo::ParseDemoOptions({"--replay"}, error));
    EXPECT_FALSE(tavik::demo::ParseDemoOptions({"--svg="}, error));
    EXPECT_NE(error.find("--svg needs a file name"), std::string::npos) << error;
}

} // namespace
