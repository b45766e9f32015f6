#include "host/DisplayWatch.h"

#include <utility>

namespace tavik::host {

namespace {

constexpr const wchar_t* windowClass = L"TavikDisplayWatch";

// The watch whose window this thread runs: a window's procedure runs on the thread that made it.
thread_local DisplayWatch* running = nullptr;

} // namespace

DisplayWatch::DisplayWatch(std::function<void()> onChange) : changed(std::move(onChange)) {
    std::promise<HWND> made;
    std::future<HWND> result = made.get_future();
    thread = std::thread([this, promise = std::move(made)]() mutable { Run(std::move(promise)); });
    window = result.get();
    if (window == nullptr)
        thread.join();
}

DisplayWatch::~DisplayWatch() {
    if (!thread.joinable())
        return;
    // DefWindowProcW destroys the window on WM_CLOSE, on its own thread; WM_DESTROY ends the loop.
    PostMessageW(window, WM_CLOSE, 0, 0);
    thread.join();
}

LRESULT CALLBACK DisplayWatch::Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DISPLAYCHANGE:
        if (running != nullptr && running->changed)
            running->changed();
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

void DisplayWatch::Run(std::promise<HWND> made) {
    running = this;
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = &DisplayWatch::Procedure;
    type.hInstance = instance;
    type.lpszClassName = windowClass;
    if (RegisterClassExW(&type) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        problem = "its window class was refused (system error " + std::to_string(GetLastError()) +
                  ")";
        made.set_value(nullptr);
        return;
    }
    // Top-level and never shown: a message-only window would not hear of display changes.
    const HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, windowClass, L"tavik display watch",
                                      WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (hwnd == nullptr) {
        problem = "its window could not be made (system error " + std::to_string(GetLastError()) +
                  ")";
        made.set_value(nullptr);
        return;
    }
    made.set_value(hwnd);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
        DispatchMessageW(&message);
    running = nullptr;
}

} // namespace tavik::host
