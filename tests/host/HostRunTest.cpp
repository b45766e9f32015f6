// The host programs as a user meets them: what a run says and answers for each kind of gesture
// file, option and rectangle, recordings played back, and the files they write.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/User32.h>

#include "DemoRuns.h"
#include "ScratchFolder.h"
#include "demo/Demo.h"
#include "demo/SimulatedSystem.h"
#include "host/CommandLine.h"
#include "host/Gesture.h"

namespace {

using tavik::demo::DemoOptions;
using tavik::demo::DemoResult;
using tavik::host::SystemFrame;

using Scratch = tavik::test::ScratchFolder;

using tavik::test::Arguments;
using tavik::test::DemoRun;
using tavik::test::RunDemo;

// A report of records: a count byte at 61, as docs/GESTURES.md describes.
std::string ReportLine(const std::string& records, int count) {
    std::string hex = "01 " + records;
    size_t bytes = (hex.size() + 1) / 3;
    for (; bytes < 61; ++bytes)
        hex += " 00";
    char last[8];
    std::snprintf(last, sizeof last, " %02x", count);
    return hex + last + "\n";
}

const std::string oneTouch = "03 01 00 40 00 00 00 40 00 00 89 01 89 01 40";

struct FileCase {
    const char* name;
    std::string content; // empty: the path itself is the case
    std::string path;    // when content is empty
    int exitCode;
    std::string message;
};

void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

class GestureFiles : public testing::TestWithParam<FileCase> {};

TEST_P(GestureFiles, EndWithTheStatusAndTheLineThatSayWhy) {
    const FileCase& c = GetParam();
    Scratch scratch;
    DemoOptions options;
    options.fast = true;
    options.session.svgPath = scratch.Path("picture.svg");
    options.replayPath = c.content.empty() ? c.path : scratch.Write("gesture.txt", c.content);
    const DemoRun run = RunDemo(options);

    EXPECT_EQ(run.result.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    if (c.exitCode == 0) {
        EXPECT_TRUE(run.err.empty()) << run.err;
    }
    if (c.exitCode == 2) {
        EXPECT_EQ(run.out.find("forwarded:"), std::string::npos) << "nothing was played";
    }
    EXPECT_LE(std::count(run.err.begin(), run.err.end(), '\n'), 22) << run.err;
}

std::string Repeated(const std::string& line, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i)
        text += line;
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Demo, GestureFiles,
    testing::Values(
        FileCase{"OneTouch", ReportLine(oneTouch, 1), "", 0, ""},
        FileCase{"ByteOrderMark", "\xEF\xBB\xBF" + ReportLine(oneTouch, 1), "", 0, ""},
        FileCase{"CrLf", "# made on Windows\r\n" + ReportLine(oneTouch, 1), "", 0, ""},
        FileCase{"ShortReport", "01 03\n+8 01 03 01\n", "", 1,
                 "reports played 2, read 2, forwarded 0: 2 formed no complete frame"},
        FileCase{"CountAboveItsRecords", ReportLine(oneTouch, 255) + ReportLine(oneTouch, 0), "", 1,
                 "reports played 2, read 2, forwarded 0: 2 formed no complete frame"},
        FileCase{"NulByte", std::string("01 02\n03\0 04\n", 12), "", 2,
                 "gesture.txt:2: not a text file: a NUL byte at column 3"},
        FileCase{"NotUtf8", "01 02\n\xC3\x28 01\n", "", 2,
                 "gesture.txt:2: not a text file: a byte that is not UTF-8 at column 1"},
        FileCase{"EscapeSequence", "01 \x1b[2J\n", "", 2,
                 "gesture.txt:1: not a text file: the control character 27 at column 4"},
        FileCase{"C1Control",
                 "01 \xC2\x9B"
                 "2J\n",
                 "", 2, "gesture.txt:1: not a text file: the control character 155 at column 4"},
        FileCase{"ManyBadLines", Repeated("zz\n", 200000), "", 2,
                 "gesture.txt: 199980 more errors"},
        FileCase{"LongLine", "# " + std::string(5000, 'x') + "\n01\n", "", 2,
                 "gesture.txt:1: the line is longer than 4096 bytes"},
        FileCase{"Device", "", "/dev/zero", 2, "/dev/zero: not a regular file"},
        FileCase{"Missing", "", "/nonexistent/tavik/gesture.txt", 2,
                 "/nonexistent/tavik/gesture.txt: cannot open: No such file or directory"}),
    [](const testing::TestParamInfo<FileCase>& param) { return std::string(param.param.name); });

TEST(GestureFiles, ListTwentyErrorsAndCountTheRest) {
    Scratch scratch;
    std::vector<std::string> messages;
    tavik::host::LoadGesture(scratch.Write("bad.txt", Repeated("zz\n", 25)), messages);
    ASSERT_EQ(messages.size(), 21u);
    EXPECT_NE(messages[19].find("bad.txt:20: 'zz' is not hexadecimal"), std::string::npos);
    EXPECT_NE(messages[20].find("bad.txt: 5 more errors"), std::string::npos);
}

struct OptionCase {
    const char* arguments;
    const char* error; // empty: accepted
};

TEST(Options, FlagsTakeNoValueAndNothingIsGivenTwice) {
    const OptionCase demo[] = {
        {"--fast --replay g.txt --svg=out.svg --desktop -1920,0,3840,1080", ""},
        {"--fast=0", "--fast takes no value, got '--fast=0'"},
        {"--fast=banana", "--fast takes no value"},
        {"--help=yes", "--help takes no value"},
        {"--replay a.txt --replay b.txt", "--replay is given more than once"},
        {"--fast --fast", "--fast is given more than once"},
        {"--record=", "--record needs a file name"},
        {"--desktop 10,0,1920,1080", "must contain (0, 0)"},
        {"--desktop 0,0,1920,1080,2000,1080", "does not lie within the virtual screen"},
        {"--rect -9223372036854775808,0,10,10", "left and top must lie within"},
    };
    const auto expect = [](const OptionCase& c, bool parsed, const std::string& error) {
        EXPECT_EQ(parsed, std::string(c.error).empty()) << c.arguments << ": " << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.arguments << ": " << error;
    };
    for (const OptionCase& c : demo) {
        std::string error;
        expect(c, tavik::demo::ParseDemoOptions(Arguments(c.arguments), error).has_value(), error);
    }
    const OptionCase forwarder[] = {
        {"--record rec.txt --no-status --replace-recording --monitor=2 --wait 0", ""},
        {"--simulator=5 --record rec.txt", "the simulated reader sends none"},
        {"--no-status=1", "--no-status takes no value"},
        {"--rect 0,0,10,10 --rect=0,0,20,20", "--rect is given more than once"},
        {"--simulator --simulator=5", "--simulator is given more than once"},
        {"--seconds 1 --seconds 2", "--seconds is given more than once"},
    };
    for (const OptionCase& c : forwarder) {
        std::string error;
        expect(c, tavik::host::ParseForwarderOptions(Arguments(c.arguments), error).has_value(),
               error);
    }
}

struct DesktopCase {
    const char* name;
    const char* desktop;
    const char* rect; // empty: the default, the primary monitor
    int exitCode;
    int minX, maxX; // of every injected point, when the run goes ahead
};

void PrintTo(const DesktopCase& c, std::ostream* os) {
    *os << c.name;
}

class Desktops : public testing::TestWithParam<DesktopCase> {};

TEST_P(Desktops, TheSensorLandsOnTheRectangleWithinTheDesktopOrTheRunIsRefused) {
    const DesktopCase& c = GetParam();
    Scratch scratch;
    std::vector<std::string> arguments = {"--fast", "--desktop", c.desktop};
    if (*c.rect != '\0')
        arguments.insert(arguments.end(), {"--rect", c.rect});
    std::string error;
    std::optional<DemoOptions> options = tavik::demo::ParseDemoOptions(arguments, error);
    ASSERT_TRUE(options) << error;
    options->session.svgPath = scratch.Path("picture.svg");
    const DemoRun run = RunDemo(*options);

    ASSERT_EQ(run.result.exitCode, c.exitCode) << run.err;
    if (c.exitCode != 0) {
        EXPECT_NE(run.err.find("does not lie within the desktop"), std::string::npos) << run.err;
        EXPECT_TRUE(run.frames.empty());
        return;
    }
    int low = INT32_MAX;
    int high = INT32_MIN;
    for (const SystemFrame& frame : run.frames)
        for (const auto& contact : frame.contacts) {
            low = std::min(low, contact.x);
            high = std::max(high, contact.x);
        }
    EXPECT_GE(low, c.minX);
    EXPECT_LE(high, c.maxX);
    // The built-in gesture spans most of the surface: it reaches well into both halves.
    EXPECT_LT(low, c.minX + (c.maxX - c.minX) / 3);
    EXPECT_GT(high, c.maxX - (c.maxX - c.minX) / 3);
    // What the trace shows is what reached the system.
    EXPECT_EQ(run.out.find(" asked "), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Demo, Desktops,
    testing::Values(
        DesktopCase{"PrimaryByDefault", "0,0,1920,1080", "", 0, 0, 1919},
        DesktopCase{"PrimaryBesideALeftMonitor", "-1920,0,3840,1080", "", 0, 0, 1919},
        DesktopCase{"SecondMonitorRight", "0,0,3840,1080,1920,1080", "1920,0,1920,1080", 0, 1920,
                    3839},
        DesktopCase{"SecondMonitorLeft", "-1920,0,3840,1080", "-1920,0,1920,1080", 0, -1920, -1},
        DesktopCase{"FourK", "0,0,3840,2160", "", 0, 0, 3839},
        DesktopCase{"PartlyOutside", "0,0,1920,1080", "1000,0,1920,1080", 2, 0, 0},
        DesktopCase{"BeyondTheSecondMonitor", "-1920,0,3840,1080", "-3840,0,1920,1080", 2, 0, 0}),
    [](const testing::TestParamInfo<DesktopCase>& param) { return std::string(param.param.name); });

// What each pointer went through, without the times: flags and position of every record, with a
// run of moves kept as its last one. How many moves the delivery merged while frames waited for
// the system depends on the threads' timing, not on the recording; where each stroke went does
// not.
std::map<uint32_t, std::vector<std::array<uint32_t, 3>>> Strokes(
    const std::vector<SystemFrame>& frames) {
    constexpr uint32_t contactMove = POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT |
                                     POINTER_FLAG_UPDATE;
    constexpr uint32_t hoverMove = POINTER_FLAG_INRANGE | POINTER_FLAG_UPDATE;
    std::map<uint32_t, std::vector<std::array<uint32_t, 3>>> strokes;
    for (const SystemFrame& frame : frames) {
        EXPECT_TRUE(frame.accepted);
        for (const auto& c : frame.contacts) {
            auto& stroke = strokes[c.pointerId];
            const bool move = c.pointerFlags == contactMove || c.pointerFlags == hoverMove;
            const std::array<uint32_t, 3> record{c.pointerFlags, static_cast<uint32_t>(c.x),
                                                 static_cast<uint32_t>(c.y)};
            if (move && !stroke.empty() && stroke.back()[0] == c.pointerFlags)
                stroke.back() = record;
            else
                stroke.push_back(record);
        }
    }
    return strokes;
}

TEST(Recording, PlaysBackAsTheSameFrames) {
    Scratch scratch;
    DemoOptions options;
    options.fast = true;
    options.session.svgPath = scratch.Path("first.svg");
    options.session.recordPath = scratch.Path("recording.txt");
    const DemoRun recorded = RunDemo(options);
    ASSERT_EQ(recorded.result.exitCode, 0) << recorded.err;
    EXPECT_NE(recorded.out.find("recorded: " + std::to_string(recorded.result.reportsInGesture) +
                                " reports to " + options.session.recordPath),
              std::string::npos)
        << recorded.out;

    tavik::sim::Reset();
    DemoOptions replay;
    replay.fast = true;
    replay.session.svgPath = scratch.Path("second.svg");
    replay.replayPath = options.session.recordPath;
    const DemoRun replayed = RunDemo(replay);
    ASSERT_EQ(replayed.result.exitCode, 0) << replayed.err;
    EXPECT_EQ(replayed.result.reportsPlayed, recorded.result.reportsPlayed);
    EXPECT_FALSE(recorded.frames.empty());
    EXPECT_EQ(replayed.result.reader.framesDelivered, recorded.result.reader.framesDelivered);
    EXPECT_EQ(Strokes(replayed.frames), Strokes(recorded.frames));
}

TEST(OutputFiles, AreCheckedBeforeTheRunWithTheSystemsReason) {
    Scratch scratch;
    DemoOptions options;
    options.fast = true;
    options.session.svgPath = scratch.Path("missing/picture.svg");
    const DemoRun run = RunDemo(options);
    EXPECT_EQ(run.result.exitCode, 1);
    EXPECT_NE(run.err.find("cannot write " + options.session.svgPath + ": No such file or directory"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out.find("forwarded:"), std::string::npos) << "nothing was played";
    EXPECT_TRUE(run.frames.empty());
}

} // namespace
