// How the sensor lies on the screen: turned, mirrored, or with its axes exchanged.
//
// Positions are in sensor units (full scale 1.0). An orientation is applied to every sample
// before the monitor mapping, in a fixed order: the axes are exchanged first (a sensor wired
// with x and y swapped), then the surface is turned clockwise as seen on the screen (a screen
// mounted in portrait), then mirrored in the screen's own axes (--flip x mirrors left and right
// whatever the rotation). Positions are first held to the surface, [0, full scale] on both
// axes, so that a contact on the bezel stays on the edge it touched however that edge is turned.
#pragma once

#include <optional>
#include <string>

namespace tavik::host {

struct SensorPoint {
    double x = 0.0;
    double y = 0.0;
};

// The rotations there are, in degrees clockwise.
inline constexpr int rotationSteps[] = {0, 90, 180, 270};

enum class Flip { None, X, Y };

struct Orientation {
    int rotation = 0; // one of rotationSteps
    Flip flip = Flip::None;
    bool swapAxes = false;
};

bool operator==(const Orientation& a, const Orientation& b);
inline bool operator!=(const Orientation& a, const Orientation& b) {
    return !(a == b);
}

// Where a sample at `p` lies on a screen that shows the sensor's surface upright.
SensorPoint Orient(const Orientation& orientation, SensorPoint p);

// "0", "90", "180" or "270". On failure returns nothing and says why in `error`.
std::optional<int> ParseRotation(const std::string& text, std::string& error);
// "x", "y" or "none".
std::optional<Flip> ParseFlip(const std::string& text, std::string& error);
std::string FlipName(Flip flip);

// "as mounted", or for example "turned 90 degrees, mirrored in x, axes swapped".
std::string DescribeOrientation(const Orientation& orientation);

} // namespace tavik::host
