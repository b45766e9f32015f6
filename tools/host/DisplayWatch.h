// Following display changes: WM_DISPLAYCHANGE, which Windows sends to every top-level window
// when a monitor's resolution or orientation changes or a monitor comes or goes.
//
// A window of its own on a thread of its own receives it: a top-level window that is never
// shown (WS_POPUP, a tool window, so that it is in no task bar). Not a message-only window:
// those receive only what is posted or sent to them, never what the system sends to every
// top-level window, WM_DISPLAYCHANGE included. The same code runs on the simulated machine,
// which sends its desktop changes the same way.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <thread>

#include <tavik_win32.h>

namespace tavik::host {

class DisplayWatch {
public:
    // Starts the thread and its window; `changed` runs on that thread at each display change
    // (the system has changed the desktop by then: read it anew there). Watching() says whether
    // the window was made.
    explicit DisplayWatch(std::function<void()> changed);
    // Closes the window and waits for the thread.
    ~DisplayWatch();
    DisplayWatch(const DisplayWatch&) = delete;
    DisplayWatch& operator=(const DisplayWatch&) = delete;

    bool Watching() const { return window != nullptr; }
    // Why the window could not be made, when it could not.
    const std::string& Problem() const { return problem; }

private:
    void Run(std::promise<HWND> made);
    static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    std::function<void()> changed;
    HWND window = nullptr;
    std::string problem;
    std::thread thread;
};

} // namespace tavik::host
