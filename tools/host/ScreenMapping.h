// Where a sensor position lands on the screen.
//
// The sensor reports positions in units of its full scale: 1.0 is 32768 raw steps, and a raw
// value may go up to 65535 (nearly 2.0). The surface's active area is [0, 1.0) on both axes, so
// the forwarder maps that onto a rectangle of screen pixels: 0 lands on the rectangle's first
// pixel, full scale on its last one, and everything beyond full scale stays on the edge rather
// than leaving the rectangle (a contact on the bezel must not jump onto the next monitor).
#pragma once

#include <optional>
#include <string>

namespace tavik::host {

// Sensor units per full scale, and raw steps per unit.
inline constexpr double sensorFullScale = 1.0;
inline constexpr double rawStepsPerUnit = 32768.0;

struct TargetRect {
    int left = 0;
    int top = 0;
    int width = 1920;
    int height = 1080;
};

struct ScreenPoint {
    int x = 0;
    int y = 0;
};

inline bool operator==(const ScreenPoint& a, const ScreenPoint& b) {
    return a.x == b.x && a.y == b.y;
}

// Pixel i covers the sensor positions [i, i + 1) * fullScale / width; positions at or above full
// scale give the last pixel, negative or undefined ones the first.
ScreenPoint MapToScreen(const TargetRect& rect, double x, double y);

// "LEFT,TOP,WIDTH,HEIGHT" in pixels. Width and height from 1 to 65536, left and top within
// +-65536 (screens of a virtual desktop may lie left of or above the primary one). On failure
// returns nothing and says why in `error`.
std::optional<TargetRect> ParseRect(const std::string& text, std::string& error);

std::string FormatRect(const TargetRect& rect);

// The system's desktop: the virtual screen, the bounding rectangle of every monitor (its origin
// may be negative), and the primary monitor, which lies at (0, 0).
struct Desktop {
    TargetRect virtualScreen;
    int primaryWidth = 1920;
    int primaryHeight = 1080;

    TargetRect Primary() const { return TargetRect{0, 0, primaryWidth, primaryHeight}; }
};

// "LEFT,TOP,WIDTH,HEIGHT[,PRIMARY_WIDTH,PRIMARY_HEIGHT]": the virtual screen, which must contain
// (0, 0), and the primary monitor's size, by default from (0, 0) to the virtual screen's right
// and bottom edges (a second monitor left of or above the primary one). On failure returns
// nothing and says why in `error`.
std::optional<Desktop> ParseDesktop(const std::string& text, std::string& error);

// The desktop as the system reports it now (GetSystemMetrics).
Desktop CurrentDesktop();

// Empty when `rect` lies within the desktop's virtual screen; otherwise why not, in a sentence
// that names both.
std::string OutsideDesktop(const TargetRect& rect, const Desktop& desktop);

} // namespace tavik::host
