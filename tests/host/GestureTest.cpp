// Gestures: the text form and its errors, the built-in gesture, and the built-in gesture played
// through the library's decoder into the forwarder.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "HostFakes.h"
#include "host/Forwarder.h"
#include "host/Gesture.h"
#include "host/Trajectories.h"
#include "support/FedReader.h"

namespace {

using tavik::host::BuiltInGesture;
using tavik::host::FormatGesture;
using tavik::host::Gesture;
using tavik::host::ParsedGesture;
using tavik::host::ParseGesture;

ParsedGesture Parse(const std::string& text) {
    std::istringstream in(text);
    return ParseGesture(in);
}

struct BadFile {
    const char* name;
    std::string text;
    int line;
    const char* message;
};

void PrintTo(const BadFile& file, std::ostream* os) {
    *os << file.name;
}

class GestureErrors : public testing::TestWithParam<BadFile> {};

TEST_P(GestureErrors, NameTheLineAndPlayNothing) {
    const ParsedGesture parsed = Parse(GetParam().text);
    ASSERT_EQ(parsed.errors.size(), 1u);
    EXPECT_EQ(parsed.errors[0].line, GetParam().line);
    EXPECT_NE(parsed.errors[0].message.find(GetParam().message), std::string::npos)
        << parsed.errors[0].message;
    EXPECT_TRUE(parsed.gesture.reports.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, GestureErrors,
    testing::Values(BadFile{"NotHex", "01 02\n+8 01 zz 03\n", 2, "'zz' is not hexadecimal"},
                    BadFile{"OddDigits", "# a comment\n\n01 0\n", 3,
                            "'0' has an odd number of hex digits"},
                    BadFile{"DelayNotANumber", "+soon 01\n", 1, "bad delay '+soon'"},
                    BadFile{"DelayWithExponent", "+1e3 01\n", 1, "bad delay '+1e3'"},
                    BadFile{"DelayTooLong", "+60000.5 01\n", 1, "longer than the longest allowed"},
                    BadFile{"DelayAlone", "01\n+8\n", 2, "a delay needs a report after it"},
                    BadFile{"DelayAfterBytes", "01 +8\n", 1, "a delay may only start the line"},
                    BadFile{"ReportTooLong", std::string(65 * 2, 'a') + "\n", 1,
                            "the report has 65 bytes; a report has at most 64"},
                    BadFile{"NoReport", "# nothing but comments\n\n", 0, "no report in the file"}),
    [](const testing::TestParamInfo<BadFile>& param) { return std::string(param.param.name); });

TEST(GestureFile, ReportsEveryFaultyLine) {
    const ParsedGesture parsed = Parse("01\nxx\n02\n+8 03 4\n");
    ASSERT_EQ(parsed.errors.size(), 2u);
    EXPECT_EQ(parsed.errors[0].line, 2);
    EXPECT_EQ(parsed.errors[1].line, 4);
    EXPECT_TRUE(parsed.gesture.reports.empty());
}

TEST(GestureFile, ReadsDelaysCommentsAndByteGroups) {
    const ParsedGesture parsed =
        Parse("01 02\r\n+0.5 0304   # two bytes in one group\n\n# a comment\n+20 FF\n+0 aB\n");
    ASSERT_TRUE(parsed.errors.empty()) << parsed.errors[0].message;
    const auto& reports = parsed.gesture.reports;
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].atMs, 8.0); // no delay: one scan after the start
    EXPECT_EQ(reports[0].bytes, (std::vector<uint8_t>{0x01, 0x02}));
    EXPECT_EQ(reports[1].atMs, 8.5);
    EXPECT_EQ(reports[1].bytes, (std::vector<uint8_t>{0x03, 0x04}));
    EXPECT_EQ(reports[2].atMs, 28.5);
    EXPECT_EQ(reports[3].atMs, 28.5);
    EXPECT_EQ(reports[3].bytes, (std::vector<uint8_t>{0xAB}));
}

TEST(GestureFile, TheTextFormReadsBackToTheSameReports) {
    const Gesture gesture = BuiltInGesture();
    const ParsedGesture parsed = Parse(FormatGesture(gesture));
    ASSERT_TRUE(parsed.errors.empty()) << parsed.errors[0].message;
    ASSERT_EQ(parsed.gesture.reports.size(), gesture.reports.size());
    for (size_t i = 0; i < gesture.reports.size(); ++i) {
        EXPECT_NEAR(parsed.gesture.reports[i].atMs, gesture.reports[i].atMs, 1e-6) << i;
        EXPECT_EQ(parsed.gesture.reports[i].bytes, gesture.reports[i].bytes) << i;
    }
}

TEST(BuiltInGesture, IsRealReportsAtASensorsRateWithFramesSpanningTwoReports) {
    const Gesture gesture = BuiltInGesture();
    ASSERT_FALSE(gesture.reports.empty());
    size_t frameStarts = 0;
    size_t continued = 0;
    for (size_t i = 0; i < gesture.reports.size(); ++i) {
        const auto& r = gesture.reports[i];
        ASSERT_EQ(r.bytes.size(), 64u);
        if (r.bytes[61] != 0) {
            ++frameStarts;
            continue;
        }
        // A further report of a frame: the first one had more than four records, and this
        // one follows within the same scan.
        ASSERT_GT(i, 0u);
        EXPECT_GT(gesture.reports[i - 1].bytes[61], 4);
        EXPECT_LT(r.atMs - gesture.reports[i - 1].atMs, 8.0);
        ++continued;
    }
    EXPECT_GT(continued, 10u);
    const double seconds = gesture.DurationMs() / 1000.0;
    EXPECT_GT(seconds, 1.0);
    EXPECT_LT(seconds, 10.0);
    // A scan every 8 ms, with a pause between the two halves of the gesture.
    EXPECT_GT(static_cast<double>(frameStarts) / seconds, 80.0);
    EXPECT_LE(static_cast<double>(frameStarts) / seconds, 125.0);
}

// Plays the built-in gesture through the library's decoder into the forwarder, with ticks every
// 10 ms in between, as the demo does, onto an injector that flags what the system would refuse.
TEST(BuiltInGesture, ForwardsThroughTheDecoderWithoutAFault) {
    double now = 0.0;
    tavik::test::StrictInjector injector([&] { return now; });
    tavik::host::Forwarder forwarder(injector, tavik::host::TrackerSettings{}, [&] { return now; });
    tavik::test::FedReader sensor;
    const Gesture gesture = BuiltInGesture();

    double nextTick = 10.0;
    auto tickUntil = [&](double until) {
        for (; nextTick < until; nextTick += 10.0) {
            now = nextTick;
            forwarder.Tick();
        }
    };
    size_t frameStarts = 0;
    for (const auto& report : gesture.reports) {
        tickUntil(report.atMs);
        now = report.atMs;
        sensor.Feed(report.bytes, forwarder);
        if (report.bytes[61] != 0)
            ++frameStarts;
    }
    tickUntil(gesture.DurationMs() + 300.0);
    EXPECT_EQ(injector.Held(), 0u) << "every contact ends by itself";
    forwarder.EndAll();
    injector.Release();

    for (const std::string& problem : injector.problems)
        ADD_FAILURE() << problem;
    const tavik::host::ForwarderStats stats = forwarder.Stats();
    EXPECT_EQ(stats.counters.reports, gesture.reports.size());
    EXPECT_EQ(stats.counters.batches, frameStarts);
    EXPECT_EQ(stats.counters.refusedCalls, 0u);
    EXPECT_EQ(stats.counters.refusedFrames, 0u);
    EXPECT_EQ(stats.counters.skippedContacts, 0u);
    // The pause and the end: the last finger of each half is left in range, and goes by silence.
    EXPECT_EQ(stats.counters.silenceReleases, 2u);
    EXPECT_GE(stats.counters.keepAlives, 2u);

    // Seven fingers, each coming down once and lifting once.
    const auto strokes = tavik::host::StrokesFromSystemFrames(injector.frames);
    ASSERT_EQ(strokes.size(), 7u);
    for (const auto& stroke : strokes) {
        EXPECT_EQ(stroke.downs.size(), 1u) << stroke.label;
        EXPECT_EQ(stroke.ups.size(), 1u) << stroke.label;
        EXPECT_GT(stroke.points.size(), 30u) << stroke.label;
    }
    // The first finger approaches in hover before it touches.
    ASSERT_FALSE(injector.frames.empty());
    EXPECT_EQ(injector.frames.front().contacts.front().pointerFlags,
              tavik::test::StrictInjector::hovering);
}

} // namespace
