#include "host/Monitors.h"

#include <algorithm>
#include <cstdio>

#include <tavik_win32.h>

#include "host/Settings.h"
#include "host/Text.h"

namespace tavik::host {

namespace {

BOOL CALLBACK AddMonitor(HMONITOR handle, HDC, LPRECT, LPARAM list) {
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    // A monitor that went away during the enumeration is left out.
    if (GetMonitorInfoW(handle, &info) == FALSE)
        return TRUE;
    const RECT& r = info.rcMonitor;
    reinterpret_cast<std::vector<Monitor>*>(list)->push_back(
        Monitor{PrintableAscii(info.szDevice),
                TargetRect{r.left, r.top, r.right - r.left, r.bottom - r.top},
                (info.dwFlags & MONITORINFOF_PRIMARY) != 0});
    return TRUE;
}

std::optional<size_t> PrimaryOf(const std::vector<Monitor>& monitors) {
    for (size_t i = 0; i < monitors.size(); ++i)
        if (monitors[i].primary)
            return i;
    return std::nullopt;
}

ScreenTarget PrimaryTarget(const std::vector<Monitor>& monitors, const Desktop& desktop) {
    const std::optional<size_t> primary = PrimaryOf(monitors);
    return ScreenTarget{primary ? monitors[*primary].rect : desktop.Primary(),
                        primary ? MonitorName(monitors, *primary) : "the primary monitor",
                        "", false};
}

} // namespace

std::vector<Monitor> CurrentMonitors() {
    std::vector<Monitor> monitors;
    EnumDisplayMonitors(nullptr, nullptr, &AddMonitor, reinterpret_cast<LPARAM>(&monitors));
    NumberMonitors(monitors);
    return monitors;
}

void NumberMonitors(std::vector<Monitor>& monitors) {
    std::stable_sort(monitors.begin(), monitors.end(), [](const Monitor& a, const Monitor& b) {
        if (a.primary != b.primary)
            return a.primary;
        if (a.rect.left != b.rect.left)
            return a.rect.left < b.rect.left;
        return a.rect.top < b.rect.top;
    });
}

std::string MonitorName(const std::vector<Monitor>& monitors, size_t index) {
    return "monitor " + std::to_string(index + 1) +
           (index < monitors.size() && monitors[index].primary ? " (primary)" : "");
}

std::string FormatMonitorList(const std::vector<Monitor>& monitors, const Desktop& desktop) {
    std::string text;
    char line[200];
    for (size_t i = 0; i < monitors.size(); ++i) {
        std::snprintf(line, sizeof line, "%3zu  %-22s %-8s %s\n", i + 1,
                      FormatRect(monitors[i].rect).c_str(), monitors[i].primary ? "primary" : "",
                      monitors[i].device.c_str());
        text += line;
    }
    if (monitors.empty())
        text += "  (the system lists no monitor)\n";
    text += "desktop: " + FormatRect(desktop.virtualScreen) + "\n";
    return text;
}

std::optional<ScreenTarget> ChooseScreen(const ForwarderSettings& settings,
                                         const std::vector<Monitor>& monitors,
                                         const Desktop& desktop, std::string& error) {
    if (settings.rect) {
        const std::string outside = OutsideDesktop(*settings.rect, desktop);
        if (!outside.empty()) {
            error = "--rect: " + outside;
            return std::nullopt;
        }
        return ScreenTarget{*settings.rect, "the rectangle " + FormatRect(*settings.rect), "",
                            true};
    }
    if (!settings.monitor)
        return PrimaryTarget(monitors, desktop);
    const size_t index = static_cast<size_t>(*settings.monitor - 1);
    if (index >= monitors.size()) {
        error = "--monitor: there is no monitor " + std::to_string(*settings.monitor) +
                "; the system has " + std::to_string(monitors.size()) +
                " (tavik_forward --list-monitors shows them)";
        return std::nullopt;
    }
    return ScreenTarget{monitors[index].rect, MonitorName(monitors, index),
                        monitors[index].primary ? "" : monitors[index].device, false};
}

ScreenTarget FollowScreen(const ScreenTarget& before, const std::vector<Monitor>& monitors,
                          const Desktop& desktop, std::string& note) {
    note.clear();
    if (before.rectangle) {
        const std::string outside = OutsideDesktop(before.rect, desktop);
        if (!outside.empty())
            note = outside;
        return before;
    }
    if (!before.device.empty()) {
        for (size_t i = 0; i < monitors.size(); ++i)
            if (monitors[i].device == before.device)
                return ScreenTarget{monitors[i].rect, MonitorName(monitors, i), before.device,
                                    false};
        note = "the monitor " + before.device + " is gone; the sensor maps onto the primary "
               "monitor until it is back";
        ScreenTarget primary = PrimaryTarget(monitors, desktop);
        primary.device = before.device; // still the one wanted
        return primary;
    }
    return PrimaryTarget(monitors, desktop);
}

} // namespace tavik::host
