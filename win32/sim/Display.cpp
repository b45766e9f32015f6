// The simulated machine's monitors: the desktop's parts as EnumDisplayMonitors and
// GetMonitorInfoW give them, and the display change that SetDesktop makes.
#include <algorithm>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include <tavik_win32/sim/Display.h>
#include <tavik_win32/sim/User32.h>

#include "DisplayState.h"
#include "MachineState.h"

namespace tavik::sim {

using namespace detail;

namespace {

constexpr WPARAM bitsPerPixel = 32;

bool SameBounds(const DesktopBounds& a, const DesktopBounds& b) {
    return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height &&
           a.primaryWidth == b.primaryWidth && a.primaryHeight == b.primaryHeight;
}

DesktopBounds BoundsOf(const std::vector<MonitorDescription>& monitors) {
    LONG left = 0, top = 0, right = 0, bottom = 0, primaryWidth = 0, primaryHeight = 0;
    for (const MonitorDescription& m : monitors) {
        left = std::min(left, m.left);
        top = std::min(top, m.top);
        right = std::max(right, m.left + m.width);
        bottom = std::max(bottom, m.top + m.height);
        if (m.primary) {
            primaryWidth = m.width;
            primaryHeight = m.height;
        }
    }
    return DesktopBounds{left, top, right - left, bottom - top, primaryWidth, primaryHeight};
}

// The monitors of a desktop set as a whole: the primary one, and the rest of the virtual screen
// as one more monitor where it reaches beyond the primary one.
std::vector<MonitorDescription> MonitorsOf(const DesktopBounds& d) {
    std::vector<MonitorDescription> monitors = {
        MonitorDescription{0, 0, d.primaryWidth, d.primaryHeight, true, {}}};
    const LONG right = d.left + d.width;
    const LONG bottom = d.top + d.height;
    if (d.left < 0)
        monitors.push_back(MonitorDescription{d.left, d.top, -d.left, d.height, false, {}});
    else if (right > d.primaryWidth)
        monitors.push_back(
            MonitorDescription{d.primaryWidth, d.top, right - d.primaryWidth, d.height, false, {}});
    else if (d.top < 0)
        monitors.push_back(MonitorDescription{d.left, d.top, d.width, -d.top, false, {}});
    else if (bottom > d.primaryHeight)
        monitors.push_back(MonitorDescription{d.left, d.primaryHeight, d.width,
                                              bottom - d.primaryHeight, false, {}});
    return monitors;
}

void NameDevices(std::vector<MonitorDescription>& monitors) {
    for (size_t i = 0; i < monitors.size(); ++i)
        if (monitors[i].device.empty())
            monitors[i].device = L"\\\\.\\DISPLAY" + std::to_wstring(i + 1);
}

bool Overlap(const MonitorDescription& a, const MonitorDescription& b) {
    return a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height &&
           b.top < a.top + a.height;
}

struct DisplayArea : Area {
    // What SetMonitors gave, and the desktop it makes; they count while the desktop is that one.
    std::vector<MonitorDescription> given;
    DesktopBounds givenFor{};
    // Bumped by every display change: handles of an older generation are stale.
    uint64_t generation = 1;
    uint64_t displayChangesSent = 0;

    void Reset() override {
        Guard guard(Mutex());
        given.clear();
        ++generation;
        displayChangesSent = 0;
    }
    void ReportLeaks(std::vector<std::string>&) override {}

    // Needs Mutex().
    std::vector<MonitorDescription> CurrentLocked() const {
        const DesktopBounds desktop = PhysicalDesktopLocked();
        std::vector<MonitorDescription> monitors =
            !given.empty() && SameBounds(givenFor, desktop) ? given : MonitorsOf(desktop);
        NameDevices(monitors);
        return monitors;
    }
};

DisplayArea& displayArea = *new DisplayArea();

// A handle names the monitor's place in the list and the generation it belongs to.
constexpr int indexBits = 8;

HMONITOR HandleOf(uint64_t generation, size_t index) {
    return reinterpret_cast<HMONITOR>(static_cast<ULONG_PTR>((generation << indexBits) | (index + 1)));
}

// Needs Mutex(). The monitor a handle names, or false when it is stale or none.
bool Resolve(HMONITOR handle, MonitorDescription& monitor) {
    const auto value = reinterpret_cast<ULONG_PTR>(handle);
    const size_t index = (value & ((1u << indexBits) - 1)) - 1;
    if (value == 0 || (value >> indexBits) != displayArea.generation)
        return false;
    const std::vector<MonitorDescription> monitors = displayArea.CurrentLocked();
    if (index >= monitors.size())
        return false;
    monitor = monitors[index];
    return true;
}

// Needs Mutex(). The monitor's rectangle as the calling thread reads it.
RECT ViewOf(const MonitorDescription& m) {
    const LONG left = ThreadMetricLocked(m.left);
    const LONG top = ThreadMetricLocked(m.top);
    return RECT{left, top, left + ThreadMetricLocked(m.width), top + ThreadMetricLocked(m.height)};
}

} // namespace

namespace detail {

void DesktopChangedLocked() {
    ++displayArea.generation;
    const DesktopBounds desktop = PhysicalDesktopLocked();
    displayArea.displayChangesSent += SendToTopLevelWindowsLocked(
        WM_DISPLAYCHANGE, bitsPerPixel, MAKELPARAM(desktop.primaryWidth, desktop.primaryHeight));
}

} // namespace detail

void SetMonitors(const std::vector<MonitorDescription>& monitors) {
    const size_t primaries = static_cast<size_t>(std::count_if(
        monitors.begin(), monitors.end(), [](const MonitorDescription& m) { return m.primary; }));
    for (const MonitorDescription& m : monitors)
        if (m.primary && (m.left != 0 || m.top != 0)) {
            Violation("SetMonitors: the primary monitor must lie at (0, 0)");
            return;
        }
    if (primaries != 1) {
        Violation("SetMonitors: exactly one monitor must be the primary one");
        return;
    }
    for (size_t i = 0; i < monitors.size(); ++i) {
        if (monitors[i].width <= 0 || monitors[i].height <= 0) {
            Violation("SetMonitors: a monitor without pixels");
            return;
        }
        for (size_t j = i + 1; j < monitors.size(); ++j)
            if (Overlap(monitors[i], monitors[j])) {
                Violation("SetMonitors: monitors " + std::to_string(i + 1) + " and " +
                          std::to_string(j + 1) + " overlap");
                return;
            }
    }
    const DesktopBounds bounds = BoundsOf(monitors);
    {
        Guard guard(Mutex());
        displayArea.given = monitors;
        displayArea.givenFor = bounds;
    }
    SetDesktop(bounds.left, bounds.top, bounds.width, bounds.height, bounds.primaryWidth,
               bounds.primaryHeight);
}

std::vector<MonitorDescription> Monitors() {
    Guard guard(Mutex());
    return displayArea.CurrentLocked();
}

uint64_t DisplayChangesSent() {
    Guard guard(Mutex());
    return displayArea.displayChangesSent;
}

} // namespace tavik::sim

using namespace tavik::sim;
using namespace tavik::sim::detail;

BOOL WINAPI EnumDisplayMonitors(HDC hdc, LPCRECT lprcClip, MONITORENUMPROC lpfnEnum,
                                LPARAM dwData) {
    if (hdc != nullptr || lpfnEnum == nullptr) {
        SetLastErrorCode(hdc != nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::pair<HMONITOR, RECT>> listed;
    {
        Guard guard(Mutex());
        const std::vector<MonitorDescription> monitors = displayArea.CurrentLocked();
        for (size_t i = 0; i < monitors.size(); ++i) {
            RECT r = ViewOf(monitors[i]);
            if (lprcClip != nullptr) {
                r = RECT{std::max(r.left, lprcClip->left), std::max(r.top, lprcClip->top),
                         std::min(r.right, lprcClip->right), std::min(r.bottom, lprcClip->bottom)};
                if (r.left >= r.right || r.top >= r.bottom)
                    continue;
            }
            listed.emplace_back(HandleOf(displayArea.generation, i), r);
        }
    }
    // Called without the machine's lock: the callback calls GetMonitorInfoW.
    for (auto& [monitor, rect] : listed)
        if (lpfnEnum(monitor, nullptr, &rect, dwData) == FALSE)
            break;
    return TRUE;
}

BOOL WINAPI GetMonitorInfoW(HMONITOR hMonitor, LPMONITORINFO lpmi) {
    if (lpmi == nullptr ||
        (lpmi->cbSize != sizeof(MONITORINFO) && lpmi->cbSize != sizeof(MONITORINFOEXW))) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Guard guard(Mutex());
    MonitorDescription monitor;
    if (!Resolve(hMonitor, monitor)) {
        SetLastErrorCode(ERROR_INVALID_MONITOR_HANDLE);
        return FALSE;
    }
    lpmi->rcMonitor = ViewOf(monitor);
    lpmi->rcWork = lpmi->rcMonitor;
    lpmi->dwFlags = monitor.primary ? MONITORINFOF_PRIMARY : 0;
    if (lpmi->cbSize == sizeof(MONITORINFOEXW)) {
        auto* extended = static_cast<MONITORINFOEXW*>(lpmi);
        const std::wstring name = monitor.device.substr(0, CCHDEVICENAME - 1);
        std::wmemcpy(extended->szDevice, name.c_str(), name.size() + 1);
    }
    return TRUE;
}
