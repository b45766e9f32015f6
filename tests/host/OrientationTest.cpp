// Every orientation option on the sensor's four corners, as the monitor mapping then places
// them, and the options' words.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "host/Orientation.h"
#include "host/ScreenMapping.h"

namespace {

using tavik::host::Flip;
using tavik::host::Orientation;
using tavik::host::SensorPoint;

// A monitor right of and below the origin, so that a lost offset shows.
const tavik::host::TargetRect monitor{100, 50, 1920, 1080};

enum Corner { TopLeft, TopRight, BottomLeft, BottomRight };

tavik::host::ScreenPoint Pixel(Corner corner) {
    const bool right = corner == TopRight || corner == BottomRight;
    const bool bottom = corner == BottomLeft || corner == BottomRight;
    return {right ? monitor.left + monitor.width - 1 : monitor.left,
            bottom ? monitor.top + monitor.height - 1 : monitor.top};
}

struct OrientationCase {
    const char* name;
    Orientation orientation;
    // Where the sensor's top-left, top-right, bottom-left and bottom-right corners land.
    Corner lands[4];
};

void PrintTo(const OrientationCase& c, std::ostream* os) {
    *os << c.name;
}

class Orientations : public testing::TestWithParam<OrientationCase> {};

TEST_P(Orientations, PutTheSensorsCornersOnTheScreensCorners) {
    const OrientationCase& c = GetParam();
    // The sensor's corners, the far ones both at full scale and beyond it on the bezel.
    const SensorPoint corners[4][2] = {{{0, 0}, {-0.01, -0.01}},
                                       {{1, 0}, {1.9999, 0}},
                                       {{0, 1}, {0, 1.9999}},
                                       {{1, 1}, {1.9999, 1.9999}}};
    for (int i = 0; i < 4; ++i)
        for (const SensorPoint& at : corners[i]) {
            const SensorPoint oriented = Orient(c.orientation, at);
            const tavik::host::ScreenPoint p = MapToScreen(monitor, oriented.x, oriented.y);
            EXPECT_EQ(p.x, Pixel(c.lands[i]).x) << "corner " << i << " at " << at.x << "," << at.y;
            EXPECT_EQ(p.y, Pixel(c.lands[i]).y) << "corner " << i << " at " << at.x << "," << at.y;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Options, Orientations,
    testing::Values(
        OrientationCase{"AsMounted", {}, {TopLeft, TopRight, BottomLeft, BottomRight}},
        OrientationCase{
            "Rotate90", {90, Flip::None, false}, {TopRight, BottomRight, TopLeft, BottomLeft}},
        OrientationCase{
            "Rotate180", {180, Flip::None, false}, {BottomRight, BottomLeft, TopRight, TopLeft}},
        OrientationCase{
            "Rotate270", {270, Flip::None, false}, {BottomLeft, TopLeft, BottomRight, TopRight}},
        OrientationCase{"FlipX", {0, Flip::X, false}, {TopRight, TopLeft, BottomRight, BottomLeft}},
        OrientationCase{"FlipY", {0, Flip::Y, false}, {BottomLeft, BottomRight, TopLeft, TopRight}},
        OrientationCase{
            "SwapAxes", {0, Flip::None, true}, {TopLeft, BottomLeft, TopRight, BottomRight}},
        // Turned, then mirrored in the screen's x: the same as exchanging the axes.
        OrientationCase{
            "Rotate90FlipX", {90, Flip::X, false}, {TopLeft, BottomLeft, TopRight, BottomRight}},
        // Exchanged first, then turned.
        OrientationCase{"SwapAxesRotate90",
                        {90, Flip::None, true},
                        {TopRight, TopLeft, BottomRight, BottomLeft}},
        OrientationCase{
            "Rotate270FlipY", {270, Flip::Y, false}, {TopLeft, BottomLeft, TopRight, BottomRight}}),
    [](const testing::TestParamInfo<OrientationCase>& param) {
        return std::string(param.param.name);
    });

TEST(Orientation, TurnsAPointAlongTheEdgeItLiesOn) {
    // A quarter along the top edge: turned clockwise, a quarter down the right edge.
    const SensorPoint p = Orient(Orientation{90, Flip::None, false}, SensorPoint{0.25, 0.0});
    EXPECT_DOUBLE_EQ(p.x, 1.0);
    EXPECT_DOUBLE_EQ(p.y, 0.25);
}

TEST(Orientation, HoldsPositionsToTheSurfaceFirst) {
    // A contact on the bezel, beyond full scale or below 0, is on the edge: a calibration's map
    // then puts it where that edge goes, not further out along its shear.
    const SensorPoint p = Orient(Orientation{}, SensorPoint{1.7, -0.3});
    EXPECT_EQ(p.x, 1.0);
    EXPECT_EQ(p.y, 0.0);
    EXPECT_EQ(Orient(Orientation{}, SensorPoint{std::nan(""), 0.5}).x, 0.0);
}

TEST(Orientation, WordsParseAndRefuse) {
    std::string error;
    EXPECT_EQ(tavik::host::ParseRotation("270", error), 270);
    EXPECT_FALSE(tavik::host::ParseRotation("45", error));
    EXPECT_NE(error.find("0, 90, 180 or 270"), std::string::npos) << error;
    EXPECT_FALSE(tavik::host::ParseRotation("90.0", error));
    EXPECT_EQ(tavik::host::ParseFlip("y", error), Flip::Y);
    EXPECT_EQ(tavik::host::ParseFlip("none", error), Flip::None);
    EXPECT_FALSE(tavik::host::ParseFlip("xy", error));
    EXPECT_EQ(DescribeOrientation(Orientation{90, Flip::X, true}),
              "axes swapped, turned 90 degrees, mirrored in x");
    EXPECT_EQ(DescribeOrientation(Orientation{}), "as mounted");
}

} // namespace
