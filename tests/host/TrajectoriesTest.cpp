// Pictures of injected touch: strokes from the forwarder's events and from the frames a system
// received, and the SVG drawn from them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host/Trajectories.h"

namespace {

using tavik::host::ContactEvent;
using tavik::host::ContactEventKind;
using tavik::host::EndReason;
using tavik::host::RenderSvg;
using tavik::host::Stroke;
using tavik::host::StrokesFromSystemFrames;
using tavik::host::SystemContact;
using tavik::host::SystemFrame;
using tavik::host::TrajectoryRecorder;

std::vector<bool> Touching(const Stroke& stroke) {
    std::vector<bool> flags;
    for (const auto& p : stroke.points)
        flags.push_back(p.touching);
    return flags;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(TrajectoryRecorder, MakesOneStrokePerContactWithItsDownsAndUps) {
    TrajectoryRecorder recorder;
    auto event = [&](uint64_t contact, ContactEventKind kind, int x, int y) {
        recorder.Add(ContactEvent{0.0, contact, 7, 0, kind, EndReason::None, {x, y}});
    };
    event(1, ContactEventKind::Hover, 10, 10);
    event(1, ContactEventKind::Down, 12, 10);
    event(2, ContactEventKind::Skip, 0, 0);
    event(1, ContactEventKind::Move, 20, 10);
    event(1, ContactEventKind::Lift, 20, 10);
    event(1, ContactEventKind::HoverMove, 25, 5);
    event(1, ContactEventKind::Leave, 25, 5);
    event(3, ContactEventKind::Down, 50, 50);
    event(3, ContactEventKind::Up, 50, 50);

    const std::vector<Stroke>& strokes = recorder.Strokes();
    ASSERT_EQ(strokes.size(), 2u);
    EXPECT_EQ(Touching(strokes[0]), (std::vector<bool>{false, false, true, true, false, false}));
    EXPECT_EQ(strokes[0].downs.size(), 1u);
    EXPECT_EQ(strokes[0].ups.size(), 1u);
    EXPECT_EQ(strokes[1].downs.size(), 1u);
    EXPECT_EQ(strokes[1].ups.size(), 1u);
    EXPECT_EQ(recorder.Skipped(), 1u);
}

SystemFrame Frame(double at, std::vector<SystemContact> contacts, bool accepted = true) {
    return SystemFrame{at, accepted, accepted ? 0u : 87u, std::move(contacts)};
}

TEST(SystemFrames, FollowEachPointerFromItsFirstRecordToItsEnd) {
    const std::vector<SystemFrame> frames = {
        Frame(0, {{0, 0x20002, 10, 10}}),                              // hover
        Frame(8, {{0, 0x10006, 10, 10}, {1, 0x10006, 90, 90}}),        // down, down
        Frame(16, {{0, 0x20006, 20, 10}, {1, 0x40000, 90, 90}}),       // move; 1 lifts and ends
        Frame(24, {{0, 0x40002, 20, 10}}),                             // lifts, stays in range
        Frame(32, {{0, 0x20002, 25, 5}, {1, 0x10006, 60, 60}}, false), // refused: not drawn
        Frame(40, {{0, 0x20002, 25, 5}}),                              // hover
        Frame(48, {{0, 0x20000, 25, 5}}),                              // hover ends
        Frame(56, {{1, 0x10006, 70, 70}}), // pointer 1 again: a new stroke
        Frame(64, {{1, 0x40000, 70, 70}}),
        // The closing frames of clear_touches, after everything ended: nothing new.
        Frame(72, {{1, 0x40000, 70, 70}}),
        Frame(72, {{1, 0x20000, 70, 70}}),
        Frame(72, {{1, 0x28000, 70, 70}}),
    };
    const std::vector<Stroke> strokes = StrokesFromSystemFrames(frames);
    ASSERT_EQ(strokes.size(), 3u);
    EXPECT_EQ(Touching(strokes[0]), (std::vector<bool>{false, false, true, true, false, false}));
    EXPECT_EQ(strokes[0].downs.size(), 1u);
    EXPECT_EQ(strokes[0].ups.size(), 1u);
    EXPECT_EQ(strokes[1].points.size(), 2u);
    EXPECT_EQ(strokes[1].ups.size(), 1u);
    EXPECT_EQ(strokes[2].downs.front().x, 70);
}

TEST(Svg, DrawsEachGestureInItsPanelWithAxesTimeHoverAndTheSummary) {
    // Two strokes that overlap in time, then one after a pause: two gestures, two panels.
    Stroke first{"contact 1 <thumb> & co", {}, {{10, 10}}, {{30, 10}}};
    first.points = {
        {0, {10, 10}, false}, {8, {20, 10}, true}, {16, {30, 10}, true}, {24, {35, 5}, false}};
    Stroke second{"contact 2", {{4, {100, 100}, false}, {12, {120, 110}, true}}, {{100, 100}}, {}};
    Stroke third{
        "contact 3", {{500, {900, 900}, false}, {508, {950, 900}, true}}, {{900, 900}}, {}};
    const std::string svg =
        RenderSvg({first, second, third}, tavik::host::TargetRect{-1920, 0, 1920, 1080},
                  "a \"demo\" of file\x1b[2J\x01.txt", "forwarded: 3 reports, 0 refused");

    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    EXPECT_EQ(Count(svg, "<g id=\"stroke"), 3u);
    EXPECT_EQ(Count(svg, "class=\"down\""), 3u);
    EXPECT_EQ(Count(svg, "class=\"up\""), 1u);
    EXPECT_EQ(Count(svg, "class=\"hover\""), 1u) << "the first stroke's hover at its end";
    EXPECT_EQ(Count(svg, "class=\"axes\""), 2u);
    EXPECT_EQ(Count(svg, "class=\"timescale\""), 2u);
    EXPECT_NE(svg.find("gesture 2 of 2, 0.50 s to 0.51 s"), std::string::npos);
    // Ticks carry the screen's own coordinates, negative ones left of the primary monitor.
    EXPECT_NE(svg.find(">-1800</text>"), std::string::npos);
    EXPECT_NE(svg.find(">1000</text>"), std::string::npos);
    EXPECT_NE(svg.find("contact 1 &lt;thumb&gt; &amp; co"), std::string::npos);
    EXPECT_NE(svg.find("forwarded: 3 reports, 0 refused</text>"), std::string::npos);
    // Only what XML allows: no control byte of the title reaches the picture.
    EXPECT_NE(svg.find("a &quot;demo&quot; of file?[2J?.txt"), std::string::npos);
    for (char c : svg)
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << int(c);
    // Early and late stretches differ in colour.
    std::set<std::string> colours;
    for (size_t at = svg.find("class=\"touch\""); at != std::string::npos;
         at = svg.find("class=\"touch\"", at + 1)) {
        const size_t colour = svg.find("stroke=\"", at) + 8;
        colours.insert(svg.substr(colour, 7));
    }
    EXPECT_GE(colours.size(), 2u);
}

} // namespace
