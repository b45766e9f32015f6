// Internals between the simulated user32's desktop (User32.cpp), its monitors (Display.cpp) and
// its windows (Window.cpp). All of these need Mutex() held.
#pragma once

#include <tavik_win32.h>

namespace tavik::sim::detail {

// The virtual screen and the primary monitor's size, in physical pixels.
struct DesktopBounds {
    LONG left, top, width, height;
    LONG primaryWidth, primaryHeight;
};

// User32.cpp: the desktop as it is, in physical pixels.
DesktopBounds PhysicalDesktopLocked();
// User32.cpp: a coordinate or length of the desktop as the calling thread reads it (scaled to
// 96 DPI for a thread that is not DPI aware).
LONG ThreadMetricLocked(LONG physical);

// Display.cpp: the desktop has changed (SetDesktop): the monitors follow, and every top-level
// window is sent WM_DISPLAYCHANGE.
void DesktopChangedLocked();

// Window.cpp: sends `message` to every top-level window, as the system sends its own messages
// (to the window's procedure, within its thread's GetMessageW); returns how many windows.
size_t SendToTopLevelWindowsLocked(UINT message, WPARAM wParam, LPARAM lParam);

} // namespace tavik::sim::detail
