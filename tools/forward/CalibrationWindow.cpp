#include "forward/CalibrationWindow.h"

#include <string>

#include <tavik_win32.h>

namespace tavik::forward {

namespace {

constexpr const wchar_t* windowClass = L"TavikCalibration";
constexpr UINT_PTR pollTimer = 1;
constexpr UINT pollMs = 30;
// How long the result stays up once the flow has finished.
constexpr ULONGLONG resultShownMs = 2500;
constexpr int crossHalf = 24;
constexpr int ringRadius = 12;
constexpr COLORREF background = RGB(0, 0, 0);
constexpr COLORREF ink = RGB(235, 235, 235);
constexpr COLORREF pressedInk = RGB(90, 220, 120);

struct Window {
    const std::function<host::CalibrationScreen()>* current;
    const std::function<void()>* cancel;
    host::CalibrationScreen shown;
    ULONGLONG finishedAt = 0;
};

std::wstring Wide(const std::string& text) {
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
    return wide;
}

bool Differ(const host::CalibrationScreen& a, const host::CalibrationScreen& b) {
    return a.finished != b.finished || a.showTarget != b.showTarget || a.pressed != b.pressed ||
           !(a.target == b.target) || a.headline != b.headline || a.detail != b.detail;
}

void Paint(HWND hwnd, const host::CalibrationScreen& screen) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd, &paint);
    RECT client;
    GetClientRect(hwnd, &client);
    HBRUSH fill = CreateSolidBrush(background);
    FillRect(dc, &client, fill);
    DeleteObject(fill);
    if (screen.showTarget) {
        // In the window's own pixels: the window covers the monitor from its top-left corner.
        const int x = screen.target.x - screen.monitor.left;
        const int y = screen.target.y - screen.monitor.top;
        HPEN pen = CreatePen(PS_SOLID, 2, screen.pressed ? pressedInk : ink);
        HGDIOBJ oldPen = SelectObject(dc, pen);
        HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
        MoveToEx(dc, x - crossHalf, y, nullptr);
        LineTo(dc, x + crossHalf + 1, y);
        MoveToEx(dc, x, y - crossHalf, nullptr);
        LineTo(dc, x, y + crossHalf + 1);
        Ellipse(dc, x - ringRadius, y - ringRadius, x + ringRadius + 1, y + ringRadius + 1);
        SelectObject(dc, oldBrush);
        SelectObject(dc, oldPen);
        DeleteObject(pen);
    }
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, ink);
    const std::wstring text = Wide(screen.headline + "\n\n" + screen.detail);
    RECT box = client;
    box.top = client.top + (client.bottom - client.top) / 3;
    box.left += (client.right - client.left) / 5;
    box.right -= (client.right - client.left) / 5;
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box, DT_CENTER | DT_WORDBREAK);
    EndPaint(hwnd, &paint);
}

LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* window = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (window == nullptr)
        return DefWindowProcW(hwnd, message, wParam, lParam);
    switch (message) {
    case WM_TIMER: {
        const host::CalibrationScreen now = (*window->current)();
        if (Differ(now, window->shown)) {
            window->shown = now;
            InvalidateRect(hwnd, nullptr, FALSE);
        }
        if (now.finished && window->finishedAt == 0)
            window->finishedAt = GetTickCount64();
        if (window->finishedAt != 0 && GetTickCount64() - window->finishedAt >= resultShownMs)
            DestroyWindow(hwnd);
        return 0;
    }
    case WM_KEYDOWN:
        if (wParam == VK_ESCAPE)
            (*window->cancel)();
        return 0;
    case WM_CLOSE:
        if (!window->shown.finished)
            (*window->cancel)();
        DestroyWindow(hwnd);
        return 0;
    case WM_SETCURSOR:
        SetCursor(nullptr); // a touch screen's target, not a mouse's
        return TRUE;
    case WM_ERASEBKGND:
        return 1; // painted whole in WM_PAINT
    case WM_PAINT:
        Paint(hwnd, window->shown);
        return 0;
    case WM_DESTROY:
        KillTimer(hwnd, pollTimer);
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

} // namespace

bool RunCalibrationWindow(const std::function<host::CalibrationScreen()>& current,
                          const std::function<void()>& cancel, std::string& error) {
    Window window{&current, &cancel, current()};
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = Procedure;
    type.hInstance = instance;
    type.lpszClassName = windowClass;
    if (RegisterClassExW(&type) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        error = "the calibration window's class was refused (system error " +
                std::to_string(GetLastError()) + ")";
        return false;
    }
    const host::TargetRect& m = window.shown.monitor;
    HWND hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, windowClass,
                                L"tavik_forward calibration", WS_POPUP | WS_VISIBLE, m.left, m.top,
                                m.width, m.height, nullptr, nullptr, instance, &window);
    if (hwnd == nullptr) {
        error = "the calibration window could not be made (system error " +
                std::to_string(GetLastError()) + ")";
        return false;
    }
    SetForegroundWindow(hwnd);
    SetTimer(hwnd, pollTimer, pollMs, nullptr);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return true;
}

} // namespace tavik::forward
