// The monitors of the desktop, numbered as a person sees them, and the screen the sensor maps
// onto.
//
// Windows lists its monitors in no promised order, so they are numbered here: the primary one
// is 1, the others follow left to right, then top to bottom. A monitor keeps its device name
// ("\\.\DISPLAY2") through a resolution change or a rotation, so the forwarder follows the
// monitor it was given by that name, not by its number, which another monitor coming or going
// may change.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/ScreenMapping.h"

namespace tavik::host {

struct ForwarderSettings;

struct Monitor {
    std::string device; // the display device's name, as printable text
    TargetRect rect;    // in desktop pixels, as the calling thread reads them
    bool primary = false;
};

// The system's monitors (EnumDisplayMonitors, GetMonitorInfoW), numbered: primary first, then
// by left edge and top edge. Empty when the system lists none.
std::vector<Monitor> CurrentMonitors();
// The numbering's order.
void NumberMonitors(std::vector<Monitor>& monitors);

// "monitor 1 (primary)", "monitor 2".
std::string MonitorName(const std::vector<Monitor>& monitors, size_t index);
// What --list-monitors prints: a line per monitor, "  1  1920x1080 at 0,0  primary
// \\.\DISPLAY1", and the desktop that holds them.
std::string FormatMonitorList(const std::vector<Monitor>& monitors, const Desktop& desktop);

// What the sensor's surface covers, and how to find it again after a display change.
struct ScreenTarget {
    TargetRect rect;
    std::string name;   // "monitor 2", "the rectangle 800x600 at 0,0", "monitor 1 (primary)"
    std::string device; // the monitor followed; empty for a rectangle or the primary monitor
    bool rectangle = false;
};

// The settings' choice on this desktop: monitor N (numbered as above), the rectangle (which must
// lie within the desktop), or the primary monitor. Nothing, with the reason in `error`, for a
// monitor that is not there or a rectangle outside the desktop.
std::optional<ScreenTarget> ChooseScreen(const ForwarderSettings& settings,
                                         const std::vector<Monitor>& monitors,
                                         const Desktop& desktop, std::string& error);
// The same target after a display change: the monitor of the same device (the primary one if
// that device is gone, which `note` then says), the rectangle as it was (`note` says when it
// no longer lies within the desktop), the primary monitor as it is now.
ScreenTarget FollowScreen(const ScreenTarget& before, const std::vector<Monitor>& monitors,
                          const Desktop& desktop, std::string& note);

} // namespace tavik::host
