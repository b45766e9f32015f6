// Control interface of the simulated machine's monitors (EnumDisplayMonitors, GetMonitorInfoW)
// and of its windows and their messages (RegisterClassExW, CreateWindowExW, GetMessageW, ...).
//
// Monitors. The desktop (User32.h's SetDesktop) is made of monitors: SetMonitors gives them one
// by one and sets the desktop to their bounding rectangle; SetDesktop alone makes them of the
// desktop: the primary monitor at (0, 0), and the rest of the virtual screen, if any, one more
// monitor beside it (left of, right of, above or below it, where the virtual screen reaches).
// What Windows documents:
// - EnumDisplayMonitors(NULL, clip, ...) calls back once per monitor (that meets the clip, with
//   its part within it), the callback's FALSE stops it; GetMonitorInfoW fills MONITORINFO or
//   MONITORINFOEXW by cbSize, MONITORINFOF_PRIMARY marking the primary monitor.
// - A thread that is not DPI aware reads every rectangle scaled to 96 DPI (User32.h's DPI model).
// - A display change (SetDesktop, SetMonitors) sends WM_DISPLAYCHANGE (wParam the bits per pixel,
//   32; lParam the primary monitor's width and height) to every top-level window, which a
//   message-only window (parent HWND_MESSAGE) is not: it receives no such message.
// Assumed:
// - The enumeration's order is the order SetMonitors gave, not sorted (Windows promises none):
//   a host that wants the primary first sorts.
// - A display change makes new monitor handles; GetMonitorInfoW refuses an older one with
//   ERROR_INVALID_MONITOR_HANDLE, so a host reads the list anew after each change.
// - A monitor's work area is the whole monitor (no taskbar); there are no device contexts
//   (EnumDisplayMonitors with an hdc fails with ERROR_INVALID_HANDLE).
// - EnumDisplayMonitors returns TRUE when a callback stopped it.
//
// Windows and messages. Each thread has its own queue, made when it first needs one. What
// Windows documents: CreateWindowExW sends WM_NCCREATE (FALSE fails the creation) and WM_CREATE
// (-1 fails it) to the class's procedure; DestroyWindow, only from the window's own thread
// (else ERROR_ACCESS_DENIED), sends WM_DESTROY and WM_NCDESTROY; DefWindowProcW destroys the
// window on WM_CLOSE; PostMessageW queues a message for the window's thread, GetMessageW takes
// the next one (0 for WM_QUIT, which PostQuitMessage sets for when nothing else waits), and a
// message the system sends is given to the window's procedure within GetMessageW, never
// returned by it. Assumed: a sent WM_DISPLAYCHANGE is delivered without the sender waiting for
// it; GetMessageW only without a window or a range (the only use modelled); windows have no
// parent but HWND_MESSAGE. A window still there when a test ends is reported as a leak.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>

namespace tavik::sim {

struct MonitorDescription {
    LONG left = 0;
    LONG top = 0;
    LONG width = 1920;
    LONG height = 1080;
    bool primary = false;
    // Empty: "\\.\DISPLAYn", n being the monitor's place in the list from 1.
    std::wstring device;
};

// Sets the monitors, in the order the enumeration gives them, and the desktop to their
// bounding rectangle, as a display change. Exactly one must be primary, at (0, 0); none may
// overlap another (else a violation, and nothing changes).
TAVIK_SIM_API void SetMonitors(const std::vector<MonitorDescription>& monitors);
// The monitors as they are now, in physical pixels.
TAVIK_SIM_API std::vector<MonitorDescription> Monitors();

// WM_DISPLAYCHANGE messages sent since Reset (one per window per change).
TAVIK_SIM_API uint64_t DisplayChangesSent();
// Windows that exist now.
TAVIK_SIM_API size_t WindowsOpen();

} // namespace tavik::sim
