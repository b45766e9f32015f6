/*
 * Turns sensor positions into screen pixels, and reads, prints and checks the rectangles that the
 * mapping works with. A position goes through MapAxis once for each axis, against a target
 * rectangle that can come from text through ParseRect. ParseDesktop uses ParseRect for both of its
 * parts, so the limits set there also bound the edges it adds up. CurrentDesktop fills the same
 * Desktop from the system, and OutsideDesktop compares a rectangle with either kind. Nothing is
 * kept between calls.
 */
#include "host/ScreenMapping.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <tavik_win32.h>

namespace tavik::host {

namespace {

int MapAxis(int origin, int extent, double position) {
    // Without the negation a NaN would pass here, fail the comparison below as well and land on
    // the last pixel instead of the first.
    if (!(position > 0.0)) // also NaN
        return origin;
    // With origin 100 and extent 1920, position 0.5 gives pixel 960 and so 1060; position 1.0
    // gives 1920, which is cut to 1919 and so 2019.
    const double pixel = std::floor(position / sensorFullScale * extent);
    const double last = extent - 1;
    // The cut is made while the value is still a double, as casting one that does not fit an int
    // is undefined.
    return origin + static_cast<int>(pixel < last ? pixel : last);
}

// Bounds the extents and, with either sign, the origins, so the casts to int lose nothing and an
// edge is at most 65536 + 65536 = 131072.
constexpr long maxExtent = 65536;

} // namespace

ScreenPoint MapToScreen(const TargetRect& rect, double x, double y) {
    return ScreenPoint{MapAxis(rect.left, rect.width, x), MapAxis(rect.top, rect.height, y)};
}

std::optional<TargetRect> ParseRect(const std::string& text, std::string& error) {
    std::vector<long> values;
    const char* cursor = text.c_str();
    for (;;) {
        char* end = nullptr;
        const long value = std::strtol(cursor, &end, 10);
        // Each piece must hold a number and end at a comma or at the end of the text. "1,,2" and a
        // trailing comma fail because strtol converts nothing there, "10px" because it stops at
        // the p.
        if (end == cursor || (*end != ',' && *end != '\0')) {
            error = "expected LEFT,TOP,WIDTH,HEIGHT in whole pixels, got '" + text + "'";
            return std::nullopt;
        }
        values.push_back(value);
        if (*end == '\0')
            break;
        cursor = end + 1;
    }
    if (values.size() != 4) {
        error = "expected four numbers LEFT,TOP,WIDTH,HEIGHT, got " +
                std::to_string(values.size()) + " in '" + text + "'";
        return std::nullopt;
    }
    // A number too large for a long comes back from strtol as the nearest limit of long, so this
    // range check and the next refuse it too.
    if (values[2] < 1 || values[2] > maxExtent || values[3] < 1 || values[3] > maxExtent) {
        error = "width and height must be 1 to " + std::to_string(maxExtent) + " pixels";
        return std::nullopt;
    }
    if (values[0] < -maxExtent || values[0] > maxExtent || values[1] < -maxExtent ||
        values[1] > maxExtent) {
        error = "left and top must lie within -" + std::to_string(maxExtent) + " and " +
                std::to_string(maxExtent);
        return std::nullopt;
    }
    return TargetRect{static_cast<int>(values[0]), static_cast<int>(values[1]),
                      static_cast<int>(values[2]), static_cast<int>(values[3])};
}

std::string FormatRect(const TargetRect& rect) {
    return std::to_string(rect.width) + "x" + std::to_string(rect.height) + " at " +
           std::to_string(rect.left) + "," + std::to_string(rect.top);
}

std::optional<Desktop> ParseDesktop(const std::string& text, std::string& error) {
    // The virtual screen ends at the fourth comma, if there is one.
    size_t fourth = std::string::npos;
    for (size_t from = 0, commas = 0; commas < 4; ++commas) {
        fourth = text.find(',', from);
        if (fourth == std::string::npos)
            break;
        from = fourth + 1;
    }
    // Without a fourth comma `fourth` is npos, and substr then takes the whole text.
    const std::optional<TargetRect> screen = ParseRect(text.substr(0, fourth), error);
    if (!screen)
        return std::nullopt;
    // These edges are exclusive: left -1920 and width 3840 give right 1920, the first column past
    // the screen. Hence a right edge of 0 does not contain (0, 0).
    const int64_t right = int64_t{screen->left} + screen->width;
    const int64_t bottom = int64_t{screen->top} + screen->height;
    if (screen->left > 0 || screen->top > 0 || right <= 0 || bottom <= 0) {
        error = "the virtual screen " + FormatRect(*screen) +
                " must contain (0, 0), where the primary monitor lies";
        return std::nullopt;
    }
    Desktop desktop{*screen, static_cast<int>(right), static_cast<int>(bottom)};
    if (fourth != std::string::npos) {
        // The added origin lets ParseRect check the two sizes: "1920,1080" is read as
        // "0,0,1920,1080". Its message would quote that made-up text, so it is replaced below.
        const std::optional<TargetRect> primary =
            ParseRect("0,0," + text.substr(fourth + 1), error);
        if (!primary) {
            error =
                "expected LEFT,TOP,WIDTH,HEIGHT[,PRIMARY_WIDTH,PRIMARY_HEIGHT], got '" + text + "'";
            return std::nullopt;
        }
        if (primary->width > right || primary->height > bottom) {
            error = "the primary monitor, " + FormatRect(*primary) +
                    ", does not lie within the virtual screen " + FormatRect(*screen);
            return std::nullopt;
        }
        desktop.primaryWidth = primary->width;
        desktop.primaryHeight = primary->height;
    }
    return desktop;
}

Desktop CurrentDesktop() {
    Desktop desktop;
    desktop.virtualScreen =
        TargetRect{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                   GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    desktop.primaryWidth = GetSystemMetrics(SM_CXSCREEN);
    desktop.primaryHeight = GetSystemMetrics(SM_CYSCREEN);
    return desktop;
}

std::string OutsideDesktop(const TargetRect& rect, const Desktop& desktop) {
    const TargetRect& screen = desktop.virtualScreen;
    // In 64 bits: an edge is an origin plus an extent, each up to 2^16 or more.
    const auto right = [](const TargetRect& r) { return int64_t{r.left} + r.width; };
    const auto bottom = [](const TargetRect& r) { return int64_t{r.top} + r.height; };
    // Both right and bottom edges are exclusive, so a rectangle equal to the whole virtual screen
    // still passes.
    if (rect.left >= screen.left && rect.top >= screen.top && right(rect) <= right(screen) &&
        bottom(rect) <= bottom(screen))
        return "";
    return "the rectangle " + FormatRect(rect) + " does not lie within the desktop, " +
           FormatRect(screen) + " (every monitor's pixels); the injected points would stop " +
           "at its edge";
}

} // namespace tavik::host
