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
using tavik::host::NameBySensor;
using tavik::host::Picture;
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
    EXPECT_EQ(strokes[0].label, "sensor 7 (pointer 0)");
    EXPECT_EQ(recorder.Skipped(), 1u);
}

TEST(TrajectoryRecorder, KeepsAtMostItsPointsAndCountsTheRest) {
    TrajectoryRecorder recorder(3);
    for (int i = 0; i < 5; ++i)
        recorder.Add(ContactEvent{i * 8.0,
                                  1,
                                  2,
                                  0,
                                  i == 0 ? ContactEventKind::Down : ContactEventKind::Move,
                                  EndReason::None,
                                  {i, i}});
    ASSERT_EQ(recorder.Strokes().size(), 1u);
    EXPECT_EQ(recorder.Strokes()[0].points.size(), 3u);
    EXPECT_EQ(recorder.LeftOut(), 2u);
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
    EXPECT_EQ(strokes[2].label, "pointer 1");

    // Named by the sensor ids the forwarder had on those pointers when each stroke began.
    auto asked = [](int sensor, int pointer, double at) {
        Stroke s;
        s.sensorId = sensor;
        s.pointerId = pointer;
        s.points = {{at, {0, 0}, false}};
        return s;
    };
    std::vector<Stroke> named = strokes;
    NameBySensor(named, {asked(5, 0, 0), asked(9, 1, 8), asked(12, 1, 50), asked(13, 1, 57)});
    EXPECT_EQ(named[0].label, "sensor 5 (pointer 0)");
    EXPECT_EQ(named[1].sensorId, 9);
    EXPECT_EQ(named[2].label, "sensor 12 (pointer 1)") << "13 began after the stroke";
}

Stroke MakeStroke(int sensor, std::vector<tavik::host::TrajectoryPoint> points) {
    Stroke s;
    s.sensorId = sensor;
    s.pointerId = 0;
    s.label = tavik::host::StrokeLabel(sensor, 0);
    s.points = std::move(points);
    s.downs = {s.points.front().at};
    return s;
}

Picture OnTheLeftMonitor(std::vector<Stroke> strokes) {
    Picture picture;
    picture.title = "a \"demo\" of file\x1b[2J\x01.txt";
    picture.summary = "forwarded: 3 reports, 0 refused";
    picture.area = tavik::host::TargetRect{-1920, 0, 1920, 1080};
    picture.strokes = std::move(strokes);
    return picture;
}

TEST(Svg, DrawsEachGestureInItsPanelWithAxesTimeHoverAndTheSummary) {
    // Two strokes that overlap in time, then one after a pause: two gestures, two panels.
    Stroke first = MakeStroke(4, {{0, {-1910, 10}, false},
                                  {8, {-1900, 10}, true},
                                  {16, {-1890, 10}, true},
                                  {24, {-1885, 5}, false}});
    first.ups = {{-1890, 10}};
    first.label = "contact 1 <thumb> & co";
    const Stroke second = MakeStroke(5, {{4, {-1820, 100}, false}, {12, {-1800, 110}, true}});
    const Stroke third = MakeStroke(6, {{500, {-1020, 900}, false}, {508, {-970, 900}, true}});
    const std::string svg = RenderSvg(OnTheLeftMonitor({first, second, third}));

    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    EXPECT_EQ(Count(svg, "<g id=\"stroke"), 3u);
    EXPECT_EQ(Count(svg, "class=\"down\""), 3u);
    EXPECT_EQ(Count(svg, "class=\"up\""), 1u);
    EXPECT_EQ(Count(svg, "class=\"hover\""), 1u) << "the first stroke's hover at its end";
    EXPECT_EQ(Count(svg, "class=\"axes\""), 2u);
    EXPECT_EQ(Count(svg, "class=\"timescale\""), 2u);
    EXPECT_NE(svg.find("gesture 2 of 2, 0.500 s to 0.508 s"), std::string::npos);
    // Ticks carry the screen's own coordinates, negative ones left of the primary monitor.
    EXPECT_NE(svg.find(">-1800</text>"), std::string::npos);
    EXPECT_NE(svg.find(">1000</text>"), std::string::npos);
    EXPECT_NE(svg.find("contact 1 &lt;thumb&gt; &amp; co"), std::string::npos);
    EXPECT_NE(svg.find("forwarded: 3 reports, 0 refused</text>"), std::string::npos);
    // Each stroke is labelled with its sensor id.
    EXPECT_NE(svg.find("font-weight=\"bold\">6</text>"), std::string::npos) << svg;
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

TEST(Svg, DrawsAStretchInHoverAsOneDashedPath) {
    // Forty steps of one pixel in hover, shorter each than a dash: one path carries them all.
    std::vector<tavik::host::TrajectoryPoint> points;
    for (int i = 0; i <= 40; ++i)
        points.push_back({i * 8.0, {-1500 + i, 500}, false});
    points.push_back({330.0, {-1450, 500}, true});
    const std::string svg = RenderSvg(OnTheLeftMonitor({MakeStroke(1, points)}));
    ASSERT_EQ(Count(svg, "class=\"hover\""), 1u) << svg;
    const size_t hover = svg.find("class=\"hover\"");
    const std::string path = svg.substr(hover, svg.find("/>", hover) - hover);
    EXPECT_NE(path.find("stroke-dasharray"), std::string::npos) << path;
    // From the first point to the last in hover, at 0.375 output units a pixel from x = 64.
    EXPECT_NE(path.find("d=\"M221.5 271.5 L"), std::string::npos) << path;
    EXPECT_NE(path.find(" L236.5 271.5\""), std::string::npos) << path;
    EXPECT_EQ(Count(svg, "class=\"touch\""), 1u);
}

TEST(Svg, ShowsTimesFromTheTracesOriginAndTheEdgesOfTheScreens) {
    Picture picture =
        OnTheLeftMonitor({MakeStroke(3, {{1024, {-100, 500}, false}, {1710, {100, 500}, true}})});
    picture.originMs = 1000; // where the host's trace starts
    // The sensor covers a rectangle across two monitors; a third one is elsewhere.
    picture.area = tavik::host::TargetRect{-960, 0, 1920, 1080};
    picture.screens = {{"monitor 1 (primary)", {0, 0, 1920, 1080}},
                       {"monitor 2", {-1920, 0, 1920, 1080}},
                       {"monitor 3", {1920, 0, 1280, 1024}}};
    const std::string svg = RenderSvg(picture);
    EXPECT_NE(svg.find("sensor 3 (pointer 0): 0.024 s to 0.710 s, gesture 1"), std::string::npos)
        << svg;
    EXPECT_NE(svg.find("gesture 1 of 1, 0.024 s to 0.710 s"), std::string::npos);
    EXPECT_EQ(Count(svg, "class=\"screen\""), 2u);
    EXPECT_NE(svg.find(">monitor 2</text>"), std::string::npos);
    EXPECT_EQ(svg.find(">monitor 3</text>"), std::string::npos) << "it meets no part of the area";
    EXPECT_EQ(Count(svg, "class=\"area\""), 1u) << "the sensor's own edges, on no monitor's";
    // The panel spans both monitors: its ticks run from the left one's edge to the right one's.
    EXPECT_NE(svg.find(">-1500</text>"), std::string::npos);
    EXPECT_NE(svg.find(">1500</text>"), std::string::npos);
}

TEST(Svg, ALongSessionGetsAnOverviewAndPanelsForItsFirstGestures) {
    // 1,210 taps a tenth of a second apart: each a gesture of its own.
    std::vector<Stroke> taps;
    for (int i = 0; i < 1210; ++i)
        taps.push_back(MakeStroke(i % 10, {{i * 100.0, {-1900 + i, 100 + i % 700}, false},
                                           {i * 100.0 + 40, {-1900 + i, 100 + i % 700}, true}}));
    const std::string svg = RenderSvg(OnTheLeftMonitor(taps));
    EXPECT_EQ(Count(svg, "class=\"overview\""), 1210u);
    EXPECT_EQ(Count(svg, "<g id=\"stroke"), tavik::host::maxDetailPanels);
    EXPECT_EQ(Count(svg, "class=\"axes\""), tavik::host::maxDetailPanels + 1);
    EXPECT_NE(svg.find("overview: 1210 strokes in 1210 gestures, 0.000 s to 120.940 s"),
              std::string::npos);
    EXPECT_NE(svg.find("1202 gestures are left out of the panels"), std::string::npos);
    const size_t height = svg.find("height=\"");
    EXPECT_LT(std::stod(svg.substr(height + 8)), 6000.0) << "a picture renderers accept";
}

} // namespace
