// The simulated machine's windows: classes, windows, each thread's message queue, and the
// messages the system sends to every top-level window.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tavik_win32/sim/Display.h>

#include "DisplayState.h"
#include "MachineState.h"

namespace tavik::sim {

using namespace detail;

namespace {

// What GetModuleHandleW(NULL) gives: the program's own module, which the machine does not load.
const HMODULE programModule = reinterpret_cast<HMODULE>(static_cast<ULONG_PTR>(0x400000));
// Registered classes get atoms from here on, as Windows gives them.
constexpr ATOM firstClassAtom = 0xC000;

// Windows copy the procedure and the name at creation, so they hold no pointer into the class map.
struct WindowClass {
    WNDPROC procedure;
    ATOM atom;
};

// The thread that created the window decides which queue its messages go to and which thread may
// destroy it.
struct Window {
    WNDPROC procedure;
    std::wstring className;
    std::thread::id thread;
    bool messageOnly;
};

// Guarded by Mutex(). GetMessageW empties sent first, then hands out posted, and looks at quit
// only when both are empty.
struct Queue {
    std::deque<MSG> posted;
    std::deque<MSG> sent; // sent by the system: handed to the procedure within GetMessageW
    bool quit = false;
    int quitCode = 0;
    std::condition_variable arrived;
};

struct WindowArea : Area {
    std::map<std::wstring, WindowClass> classes;
    std::map<HWND, Window> windows;
    std::map<std::thread::id, std::shared_ptr<Queue>> queues;
    // Handles run 0x10000, 0x10002 and so on. Reset leaves this counter alone, unlike the atoms,
    // so a handle kept from before a Reset does not match a newer window.
    ULONG_PTR nextWindow = 0x10000;
    ATOM nextAtom = firstClassAtom;

    void Reset() override {
        Guard guard(Mutex());
        classes.clear();
        windows.clear();
        // A thread still waiting in GetMessageW keeps its queue; it is no longer found.
        for (auto& entry : queues)
            entry.second->arrived.notify_all();
        queues.clear();
        nextAtom = firstClassAtom;
    }

    void ReportLeaks(std::vector<std::string>& leaks) override {
        Guard guard(Mutex());
        if (!windows.empty())
            leaks.push_back("user32: " + std::to_string(windows.size()) +
                            " window(s) not destroyed");
    }

    // Needs Mutex(). The calling thread's queue, made on first use.
    std::shared_ptr<Queue> QueueOfThisThreadLocked() {
        // This is a reference into the map: the first lookup inserts an empty pointer, and the
        // assignment below fills that same entry.
        std::shared_ptr<Queue>& queue = queues[std::this_thread::get_id()];
        if (!queue)
            queue = std::make_shared<Queue>();
        return queue;
    }
};

// Never deleted, so no destructor at program exit can take the maps away from a thread that still
// uses them.
WindowArea& windowArea = *new WindowArea();

// Calls a window's procedure with no lock of the machine held.
LRESULT Call(Guard& guard, WNDPROC procedure, HWND hwnd, UINT message, WPARAM wParam,
             LPARAM lParam) {
    // The procedure may call functions here that take Mutex() themselves, such as DestroyWindow or
    // PostMessageW. While it runs, any thread may change the maps, so callers must not use
    // iterators found before the call.
    guard.unlock();
    const LRESULT result = procedure(hwnd, message, wParam, lParam);
    guard.lock();
    return result;
}

// Needs Mutex(). Removes the window and the messages waiting for it.
void ForgetLocked(HWND hwnd) {
    // The procedure may already have destroyed the window during Call, so a handle that is no
    // longer known is simply ignored.
    const auto found = windowArea.windows.find(hwnd);
    if (found == windowArea.windows.end())
        return;
    const auto queue = windowArea.queues.find(found->second.thread);
    if (queue != windowArea.queues.end())
        for (std::deque<MSG>* list : {&queue->second->posted, &queue->second->sent})
            for (auto m = list->begin(); m != list->end();)
                m = m->hwnd == hwnd ? list->erase(m) : m + 1;
    // Erased last, because the queue lookup above still reads the window's thread through this
    // iterator.
    windowArea.windows.erase(found);
}

} // namespace

namespace detail {

// Needs Mutex(). Only queues the message: each procedure runs later, when its thread is in
// GetMessageW, so anything lParam points to must live until then. With two ordinary windows and
// one message-only window the result is 2.
size_t SendToTopLevelWindowsLocked(UINT message, WPARAM wParam, LPARAM lParam) {
    size_t sent = 0;
    for (const auto& [hwnd, window] : windowArea.windows) {
        // Windows: what the system sends to top-level windows never reaches a message-only one.
        if (window.messageOnly)
            continue;
        const auto queue = windowArea.queues.find(window.thread);
        if (queue == windowArea.queues.end())
            continue;
        queue->second->sent.push_back(MSG{hwnd, message, wParam, lParam, 0, POINT{0, 0}});
        queue->second->arrived.notify_all();
        ++sent;
    }
    return sent;
}

} // namespace detail

// Counts message-only windows too, as well as a window whose creation messages are still being
// handled.
size_t WindowsOpen() {
    Guard guard(Mutex());
    return windowArea.windows.size();
}

} // namespace tavik::sim

using namespace tavik::sim;
using namespace tavik::sim::detail;

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    if (lpModuleName != nullptr) {
        // Modules by name are the module area's (LoadLibraryW); only the program is modelled.
        SetLastErrorCode(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return programModule;
}

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpwcx) {
    if (lpwcx == nullptr || lpwcx->cbSize != sizeof(WNDCLASSEXW) || lpwcx->lpfnWndProc == nullptr ||
        lpwcx->lpszClassName == nullptr) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Guard guard(Mutex());
    const std::wstring name = lpwcx->lpszClassName;
    if (windowArea.classes.count(name) != 0) {
        SetLastErrorCode(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    // Atoms rise from 0xC000 to 0xC001 and on; unregistering a class does not free its atom for
    // the next one.
    const ATOM atom = windowArea.nextAtom++;
    windowArea.classes[name] = WindowClass{lpwcx->lpfnWndProc, atom};
    return atom;
}

BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) {
    Guard guard(Mutex());
    // A null name takes the same path as an unknown one and ends in ERROR_CLASS_DOES_NOT_EXIST.
    const auto found = lpClassName == nullptr ? windowArea.classes.end()
                                              : windowArea.classes.find(lpClassName);
    if (found == windowArea.classes.end()) {
        SetLastErrorCode(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    for (const auto& entry : windowArea.windows)
        if (entry.second.className == found->first) {
            SetLastErrorCode(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
    windowArea.classes.erase(found);
    return TRUE;
}

HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName,
                            DWORD dwStyle, int X, int Y, int nWidth, int nHeight, HWND hWndParent,
                            HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
    Guard guard(Mutex());
    if (hWndParent != nullptr && hWndParent != HWND_MESSAGE) {
        ViolationLocked("CreateWindowExW: child windows are not modelled");
        SetLastErrorCode(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    const auto type = lpClassName == nullptr ? windowArea.classes.end()
                                             : windowArea.classes.find(lpClassName);
    if (type == windowArea.classes.end()) {
        SetLastErrorCode(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    // Makes the queue now, so that PostMessageW and SendToTopLevelWindowsLocked find one even
    // before this thread first calls GetMessageW.
    windowArea.QueueOfThisThreadLocked();
    const HWND hwnd = reinterpret_cast<HWND>(windowArea.nextWindow);
    windowArea.nextWindow += 2;
    const WNDPROC procedure = type->second.procedure;
    // Entered before WM_NCCREATE is sent, so the procedure can already use the handle, for example
    // to post itself a message.
    windowArea.windows[hwnd] = Window{procedure, type->first, std::this_thread::get_id(),
                                      hWndParent == HWND_MESSAGE};
    // CREATESTRUCTW lists its fields in the reverse order of this function's parameters, height
    // before width and Y before X. The structure lives only until this function returns, so a
    // procedure must copy what it wants to keep.
    CREATESTRUCTW create{lpParam,      hInstance,  hMenu,
                         hWndParent,   nHeight,    nWidth,
                         Y,            X,          static_cast<LONG>(dwStyle),
                         lpWindowName, lpClassName, dwExStyle};
    const auto parameter = reinterpret_cast<LPARAM>(&create);
    // Windows: FALSE from WM_NCCREATE or -1 from WM_CREATE fails the creation.
    if (Call(guard, procedure, hwnd, WM_NCCREATE, 0, parameter) == FALSE) {
        ForgetLocked(hwnd);
        return nullptr;
    }
    if (Call(guard, procedure, hwnd, WM_CREATE, 0, parameter) == -1) {
        Call(guard, procedure, hwnd, WM_DESTROY, 0, 0);
        Call(guard, procedure, hwnd, WM_NCDESTROY, 0, 0);
        ForgetLocked(hwnd);
        return nullptr;
    }
    return hwnd;
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
    Guard guard(Mutex());
    const auto found = windowArea.windows.find(hWnd);
    if (found == windowArea.windows.end()) {
        SetLastErrorCode(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Windows: a thread cannot destroy a window that another thread created.
    if (found->second.thread != std::this_thread::get_id()) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Copied because the first Call releases the lock, after which the iterator may no longer be
    // valid.
    const WNDPROC procedure = found->second.procedure;
    Call(guard, procedure, hWnd, WM_DESTROY, 0, 0);
    Call(guard, procedure, hWnd, WM_NCDESTROY, 0, 0);
    // Comes after both messages, so the window is still known while its procedure handles them;
    // whatever was posted to it meanwhile is dropped here.
    ForgetLocked(hWnd);
    return TRUE;
}

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM, LPARAM) {
    switch (Msg) {
    // Zero would make CreateWindowExW fail, so this message needs its own answer; for WM_CREATE
    // the default 0 is fine, since only -1 fails.
    case WM_NCCREATE:
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(hWnd);
        return 0;
    default:
        return 0;
    }
}

BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    Guard guard(Mutex());
    // Errors give -1, which is not zero, so a loop that tests only for a nonzero result would
    // carry on.
    if (lpMsg == nullptr) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (hWnd != nullptr || wMsgFilterMin != 0 || wMsgFilterMax != 0) {
        ViolationLocked("GetMessageW: only the whole queue of the thread is modelled");
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return -1;
    }
    // Holding a share keeps the condition variable alive if Reset clears the map while this thread
    // waits on it.
    const std::shared_ptr<Queue> queue = windowArea.QueueOfThisThreadLocked();
    for (;;) {
        // With one sent message, one posted message and quit set, the first call runs the
        // procedure for the sent one and returns the posted one; the second call returns WM_QUIT.
        if (!queue->sent.empty()) {
            const MSG sent = queue->sent.front();
            // Removed before the procedure runs, because that procedure may call GetMessageW again
            // or destroy windows, which changes this list.
            queue->sent.pop_front();
            const auto window = windowArea.windows.find(sent.hwnd);
            if (window != windowArea.windows.end())
                Call(guard, window->second.procedure, sent.hwnd, sent.message, sent.wParam,
                     sent.lParam);
            // Starts over, since the procedure may have queued more messages or asked to quit.
            continue;
        }
        if (!queue->posted.empty()) {
            *lpMsg = queue->posted.front();
            queue->posted.pop_front();
            return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        }
        if (queue->quit) {
            // Cleared so that one PostQuitMessage ends one loop; a later GetMessageW waits again.
            queue->quit = false;
            *lpMsg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue->quitCode), 0, 0, POINT{0, 0}};
            return FALSE;
        }
        // Releases the lock while waiting. The loop tests everything again afterwards, so a wakeup
        // with nothing queued does no harm.
        queue->arrived.wait(guard);
    }
}

LRESULT WINAPI DispatchMessageW(const MSG* lpMsg) {
    Guard guard(Mutex());
    if (lpMsg == nullptr)
        return 0;
    const auto window = windowArea.windows.find(lpMsg->hwnd);
    // A message without a window, such as the WM_QUIT made by GetMessageW, also ends here and
    // gives 0.
    if (window == windowArea.windows.end()) {
        SetLastErrorCode(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return Call(guard, window->second.procedure, lpMsg->hwnd, lpMsg->message, lpMsg->wParam,
                lpMsg->lParam);
}

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    Guard guard(Mutex());
    const auto window = windowArea.windows.find(hWnd);
    if (window == windowArea.windows.end()) {
        SetLastErrorCode(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The message goes to the queue of the thread that created the window, whichever thread posts
    // it.
    const auto queue = windowArea.queues.find(window->second.thread);
    if (queue == windowArea.queues.end()) {
        SetLastErrorCode(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    queue->second->posted.push_back(MSG{hWnd, Msg, wParam, lParam, 0, POINT{0, 0}});
    queue->second->arrived.notify_all();
    return TRUE;
}

VOID WINAPI PostQuitMessage(int nExitCode) {
    Guard guard(Mutex());
    const std::shared_ptr<Queue> queue = windowArea.QueueOfThisThreadLocked();
    // A flag rather than a queued message, so messages already posted are still delivered first.
    // Calls with 1 and then 2 before GetMessageW reports it give a single WM_QUIT with code 2.
    queue->quit = true;
    queue->quitCode = nExitCode;
    queue->arrived.notify_all();
}
