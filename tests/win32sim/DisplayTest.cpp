// The simulated machine's monitors and windows, where a wrong simulation would hide a host's
// fault: the monitors as a DPI-unaware host reads them, the order they come in, stale handles,
// and WM_DISPLAYCHANGE, which reaches top-level windows and never a message-only one.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <tavik_win32.h>
#include <tavik_win32/sim/Display.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/User32.h>

#include "support/Entries.h"
#include "support/Eventually.h"

namespace {

using tavik::sim::MonitorDescription;

struct Listed {
    HMONITOR handle;
    RECT rect;
};

BOOL CALLBACK Collect(HMONITOR monitor, HDC, LPRECT rect, LPARAM list) {
    reinterpret_cast<std::vector<Listed>*>(list)->push_back({monitor, *rect});
    return TRUE;
}

std::vector<Listed> Enumerate() {
    std::vector<Listed> listed;
    EXPECT_TRUE(EnumDisplayMonitors(nullptr, nullptr, &Collect, reinterpret_cast<LPARAM>(&listed)));
    return listed;
}

std::string Text(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " +
           std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top);
}

TEST(SimulatedMonitors, ADesktopSetAsAWholeIsItsPrimaryMonitorAndTheRestBesideIt) {
    struct Case {
        LONG left, top, width, height, primaryWidth, primaryHeight;
        std::vector<std::string> monitors;
    };
    const Case cases[] = {
        {0, 0, 1920, 1080, 1920, 1080, {"0,0 1920x1080"}},
        {-1920, 0, 3840, 1080, 1920, 1080, {"0,0 1920x1080", "-1920,0 1920x1080"}},
        {0, 0, 3840, 1080, 1920, 1080, {"0,0 1920x1080", "1920,0 1920x1080"}},
        {0, -1080, 1920, 2160, 1920, 1080, {"0,0 1920x1080", "0,-1080 1920x1080"}},
        {0, 0, 1920, 2160, 1920, 1080, {"0,0 1920x1080", "0,1080 1920x1080"}},
    };
    for (const Case& c : cases) {
        tavik::sim::SetDesktop(c.left, c.top, c.width, c.height, c.primaryWidth,
                               c.primaryHeight);
        std::vector<std::string> seen;
        for (const Listed& m : Enumerate())
            seen.push_back(Text(m.rect));
        EXPECT_EQ(seen, c.monitors) << c.left << "," << c.top << " " << c.width << "x" << c.height;
    }
}

TEST(SimulatedMonitors, ComeInTheOrderGivenWithTheirNamesAndTheirPrimaryFlag) {
    tavik::sim::SetMonitors({{-1280, 0, 1280, 1024, false, L""},
                             {0, 0, 2560, 1440, true, L"\\\\.\\DISPLAY7"},
                             {2560, 200, 1920, 1080, false, L""}});
    EXPECT_EQ(GetSystemMetrics(SM_XVIRTUALSCREEN), -1280);
    EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 1280 + 2560 + 1920);
    EXPECT_EQ(GetSystemMetrics(SM_CYVIRTUALSCREEN), 1440);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 2560);
    const std::vector<Listed> listed = Enumerate();
    ASSERT_EQ(listed.size(), 3u);
    std::vector<std::wstring> names;
    std::vector<DWORD> flags;
    for (const Listed& m : listed) {
        MONITORINFOEXW info{};
        info.cbSize = sizeof info;
        ASSERT_TRUE(GetMonitorInfoW(m.handle, &info));
        EXPECT_EQ(Text(info.rcMonitor), Text(m.rect));
        EXPECT_EQ(Text(info.rcWork), Text(m.rect));
        names.push_back(info.szDevice);
        flags.push_back(info.dwFlags);
    }
    EXPECT_EQ(names, (std::vector<std::wstring>{L"\\\\.\\DISPLAY1", L"\\\\.\\DISPLAY7",
                                                L"\\\\.\\DISPLAY3"}));
    EXPECT_EQ(flags, (std::vector<DWORD>{0, MONITORINFOF_PRIMARY, 0}));
    // A plain MONITORINFO is filled as well; any other size is refused.
    MONITORINFO plain{};
    plain.cbSize = sizeof plain;
    EXPECT_TRUE(GetMonitorInfoW(listed[1].handle, &plain));
    plain.cbSize = sizeof plain + 4;
    EXPECT_FALSE(GetMonitorInfoW(listed[1].handle, &plain));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(SimulatedMonitors, AClipListsOnlyWhatItMeetsAndAFalseStopsTheEnumeration) {
    tavik::sim::SetDesktop(-1920, 0, 3840, 1080, 1920, 1080);
    std::vector<Listed> listed;
    const RECT clip{-100, 100, 100, 200};
    ASSERT_TRUE(EnumDisplayMonitors(nullptr, &clip, &Collect, reinterpret_cast<LPARAM>(&listed)));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(Text(listed[0].rect), "0,100 100x100");
    EXPECT_EQ(Text(listed[1].rect), "-100,100 100x100");
    int calls = 0;
    EXPECT_TRUE(EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR, HDC, LPRECT, LPARAM count) {
            ++*reinterpret_cast<int*>(count);
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&calls)));
    EXPECT_EQ(calls, 1);
}

TEST(SimulatedMonitors, AHandleFromBeforeADisplayChangeIsRefused) {
    const HMONITOR before = Enumerate().front().handle;
    tavik::sim::SetDesktop(0, 0, 1280, 720, 1280, 720);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    EXPECT_FALSE(GetMonitorInfoW(before, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_MONITOR_HANDLE);
    ASSERT_TRUE(GetMonitorInfoW(Enumerate().front().handle, &info));
    EXPECT_EQ(Text(info.rcMonitor), "0,0 1280x720");
}

// What a host reads at 150 %: scaled to 96 DPI unless it is DPI aware, as GetSystemMetrics.
TEST(SimulatedMonitors, AThreadThatIsNotDpiAwareReadsThemScaled) {
    struct Case {
        double scale;
        tavik::sim::DpiAwareness awareness;
        const char* primary;
        const char* left;
    };
    using tavik::sim::DpiAwareness;
    const Case cases[] = {
        {1.0, DpiAwareness::Unaware, "0,0 1920x1080", "-1920,0 1920x1080"},
        {1.5, DpiAwareness::Unaware, "0,0 1280x720", "-1280,0 1280x720"},
        {1.25, DpiAwareness::Unaware, "0,0 1536x864", "-1536,0 1536x864"},
        {1.5, DpiAwareness::SystemAware, "0,0 1920x1080", "-1920,0 1920x1080"},
        {1.5, DpiAwareness::PerMonitorAware, "0,0 1920x1080", "-1920,0 1920x1080"},
    };
    tavik::sim::SetDesktop(-1920, 0, 3840, 1080, 1920, 1080);
    for (const Case& c : cases) {
        tavik::sim::SetDisplayScale(c.scale);
        tavik::sim::SetDefaultDpiAwareness(c.awareness);
        const std::vector<Listed> listed = Enumerate();
        ASSERT_EQ(listed.size(), 2u);
        MONITORINFO info{};
        info.cbSize = sizeof info;
        ASSERT_TRUE(GetMonitorInfoW(listed[0].handle, &info));
        EXPECT_EQ(Text(info.rcMonitor), c.primary) << c.scale;
        EXPECT_EQ(Text(listed[1].rect), c.left) << c.scale;
        EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), info.rcMonitor.right) << c.scale;
    }
}

TEST(SimulatedMonitors, SetMonitorsRefusesADesktopWindowsCannotHave) {
    tavik::sim::SetMonitors({{0, 0, 1920, 1080, false, L""}});
    tavik::sim::SetMonitors({{10, 0, 1920, 1080, true, L""}});
    tavik::sim::SetMonitors({{0, 0, 1920, 1080, true, L""}, {1000, 0, 1920, 1080, false, L""}});
    const std::vector<std::string> violations = tavik::sim::TakeViolations();
    EXPECT_TRUE(tavik::test::HasEntry(violations, "exactly one monitor must be the primary"));
    EXPECT_TRUE(tavik::test::HasEntry(violations, "must lie at (0, 0)"));
    EXPECT_TRUE(tavik::test::HasEntry(violations, "monitors 1 and 2 overlap"));
    EXPECT_EQ(Enumerate().size(), 1u) << "nothing changed";
}

// A window of its own on a thread of its own, as a host listens for display changes.
class Listener {
public:
    explicit Listener(HWND parent) {
        thread = std::thread([this, parent] {
            current = this;
            WNDCLASSEXW type{};
            type.cbSize = sizeof type;
            type.lpfnWndProc = &Procedure;
            type.lpszClassName = L"TavikTestListener";
            if (RegisterClassExW(&type) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
                return;
            window.store(CreateWindowExW(0, L"TavikTestListener", L"", WS_POPUP, 0, 0, 0, 0,
                                         parent, nullptr, GetModuleHandleW(nullptr), nullptr));
            made.store(true);
            MSG message;
            while (GetMessageW(&message, nullptr, 0, 0) > 0)
                DispatchMessageW(&message);
        });
        EXPECT_TRUE(tavik::test::Eventually([this] { return made.load(); }));
    }
    ~Listener() {
        PostMessageW(window.load(), WM_CLOSE, 0, 0);
        thread.join();
    }

    std::atomic<int> displayChanges{0};
    std::atomic<LPARAM> lastSize{0};
    std::atomic<HWND> window{nullptr};

private:
    static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_DISPLAYCHANGE) {
            EXPECT_EQ(wParam, 32u);
            current->lastSize.store(lParam);
            current->displayChanges.fetch_add(1);
            return 0;
        }
        if (message == WM_DESTROY) {
            PostQuitMessage(0);
            return 0;
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }

    static thread_local Listener* current;
    std::atomic<bool> made{false};
    std::thread thread;
};

thread_local Listener* Listener::current = nullptr;

TEST(SimulatedWindows, ADisplayChangeReachesTopLevelWindowsAndNeverAMessageOnlyOne) {
    Listener topLevel(nullptr);
    Listener messageOnly(HWND_MESSAGE);
    ASSERT_NE(topLevel.window.load(), nullptr);
    ASSERT_NE(messageOnly.window.load(), nullptr);
    EXPECT_EQ(tavik::sim::WindowsOpen(), 2u);

    tavik::sim::SetDesktop(0, 0, 1280, 720, 1280, 720);
    ASSERT_TRUE(tavik::test::Eventually([&] { return topLevel.displayChanges.load() == 1; }));
    EXPECT_EQ(LOWORD(topLevel.lastSize.load()), 1280);
    EXPECT_EQ(HIWORD(topLevel.lastSize.load()), 720);
    tavik::sim::SetMonitors({{0, 0, 1080, 1920, true, L""}, {-1920, 0, 1920, 1080, false, L""}});
    ASSERT_TRUE(tavik::test::Eventually([&] { return topLevel.displayChanges.load() == 2; }));
    EXPECT_EQ(LOWORD(topLevel.lastSize.load()), 1080);
    EXPECT_EQ(tavik::sim::DisplayChangesSent(), 2u);
    EXPECT_EQ(messageOnly.displayChanges.load(), 0);
}

TEST(SimulatedWindows, OnlyTheThreadThatMadeAWindowDestroysIt) {
    Listener listener(nullptr);
    EXPECT_FALSE(DestroyWindow(listener.window.load()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(tavik::sim::WindowsOpen(), 1u);
    EXPECT_FALSE(PostMessageW(reinterpret_cast<HWND>(static_cast<ULONG_PTR>(0x99)), WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(SimulatedWindows, AWindowLeftAtTheEndIsALeak) {
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = &DefWindowProcW;
    type.lpszClassName = L"TavikTestLeft";
    ASSERT_NE(RegisterClassExW(&type), 0);
    EXPECT_EQ(RegisterClassExW(&type), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    const HWND hwnd =
        CreateWindowExW(0, L"TavikTestLeft", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                        nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_FALSE(UnregisterClassW(L"TavikTestLeft", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    EXPECT_TRUE(tavik::test::HasEntry(tavik::sim::Leaks(), "1 window(s) not destroyed"));
    EXPECT_TRUE(DestroyWindow(hwnd));
    EXPECT_TRUE(UnregisterClassW(L"TavikTestLeft", nullptr));
    EXPECT_FALSE(tavik::test::HasEntry(tavik::sim::Leaks(), "window"));
}

} // namespace
