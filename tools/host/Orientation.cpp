// Turning, mirroring and exchanging the axes of sensor positions, and the words for them.
#include "host/Orientation.h"

#include <algorithm>
#include <cmath>

#include "host/ScreenMapping.h"

namespace tavik::host {

namespace {

double OnSurface(double value) {
    if (!(value > 0.0)) // also NaN
        return 0.0;
    return std::min(value, sensorFullScale);
}

} // namespace

bool operator==(const Orientation& a, const Orientation& b) {
    return a.rotation == b.rotation && a.flip == b.flip && a.swapAxes == b.swapAxes;
}

SensorPoint Orient(const Orientation& orientation, SensorPoint p) {
    constexpr double full = sensorFullScale;
    SensorPoint q{OnSurface(p.x), OnSurface(p.y)};
    if (orientation.swapAxes)
        std::swap(q.x, q.y);
    // Clockwise on a screen whose y grows downwards: the top-left corner goes to the top-right.
    switch (orientation.rotation) {
    case 90:
        q = SensorPoint{full - q.y, q.x};
        break;
    case 180:
        q = SensorPoint{full - q.x, full - q.y};
        break;
    case 270:
        q = SensorPoint{q.y, full - q.x};
        break;
    default:
        break;
    }
    if (orientation.flip == Flip::X)
        q.x = full - q.x;
    else if (orientation.flip == Flip::Y)
        q.y = full - q.y;
    return q;
}

std::optional<int> ParseRotation(const std::string& text, std::string& error) {
    for (int step : rotationSteps)
        if (text == std::to_string(step))
            return step;
    error = "the rotation is 0, 90, 180 or 270 degrees clockwise, got '" + text + "'";
    return std::nullopt;
}

std::optional<Flip> ParseFlip(const std::string& text, std::string& error) {
    for (Flip flip : {Flip::None, Flip::X, Flip::Y})
        if (text == FlipName(flip))
            return flip;
    error = "the mirror axis is x, y or none, got '" + text + "'";
    return std::nullopt;
}

std::string FlipName(Flip flip) {
    switch (flip) {
    case Flip::X:
        return "x";
    case Flip::Y:
        return "y";
    case Flip::None:
        break;
    }
    return "none";
}

std::string DescribeOrientation(const Orientation& orientation) {
    std::string text;
    const auto add = [&text](const std::string& part) {
        text += (text.empty() ? "" : ", ") + part;
    };
    if (orientation.swapAxes)
        add("axes swapped");
    if (orientation.rotation != 0)
        add("turned " + std::to_string(orientation.rotation) + " degrees");
    if (orientation.flip != Flip::None)
        add("mirrored in " + FlipName(orientation.flip));
    return text.empty() ? "as mounted" : text;
}

} // namespace tavik::host
