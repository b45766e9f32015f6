// Win32 subset: window classes, windows and their messages, as user32 offers them to a program
// that only listens: a window of its own on a thread of its own, whose procedure the system
// calls with the messages it sends (WM_DISPLAYCHANGE among them) and that the thread's message
// loop dispatches.
#pragma once

#include "Types.h"

typedef uint16_t ATOM;
typedef uint64_t WPARAM;
typedef int64_t LPARAM;
typedef int64_t LRESULT;
typedef HMODULE HINSTANCE;
typedef struct HMENU__* HMENU;
typedef struct HICON__* HICON;
typedef HICON HCURSOR;
typedef struct HBRUSH__* HBRUSH;

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);

#define LOWORD(value) (static_cast<WORD>(static_cast<ULONG_PTR>(value) & 0xffff))
#define HIWORD(value) (static_cast<WORD>((static_cast<ULONG_PTR>(value) >> 16) & 0xffff))
#define MAKELPARAM(low, high)                                                                      \
    (static_cast<LPARAM>(static_cast<DWORD>((static_cast<WORD>(low)) |                             \
                                            (static_cast<DWORD>(static_cast<WORD>(high)) << 16))))

// The messages a listening window meets.
#define WM_NULL 0x0000U
#define WM_CREATE 0x0001U
#define WM_DESTROY 0x0002U
#define WM_CLOSE 0x0010U
#define WM_QUIT 0x0012U
#define WM_DISPLAYCHANGE 0x007EU
#define WM_NCCREATE 0x0081U
#define WM_NCDESTROY 0x0082U
#define WM_USER 0x0400U

#define WS_POPUP 0x80000000U
#define WS_EX_TOOLWINDOW 0x00000080U

// As the parent of CreateWindowExW: a message-only window, which receives only what is posted or
// sent to it, never a message the system sends to every top-level window.
#define HWND_MESSAGE (reinterpret_cast<HWND>(static_cast<LONG_PTR>(-3)))

#define ERROR_INVALID_WINDOW_HANDLE 1400U
#define ERROR_CANNOT_FIND_WND_CLASS 1407U
#define ERROR_CLASS_ALREADY_EXISTS 1410U
#define ERROR_CLASS_DOES_NOT_EXIST 1411U
#define ERROR_CLASS_HAS_WINDOWS 1412U

typedef struct tagWNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
} WNDCLASSEXW;

// What WM_NCCREATE and WM_CREATE carry in lParam: the arguments of CreateWindowExW.
typedef struct tagCREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
} CREATESTRUCTW;

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *LPMSG;

// kernel32: the module of the program itself for a null name.
TAVIK_WIN32_API HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);

TAVIK_WIN32_API ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpwcx);
TAVIK_WIN32_API BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);
TAVIK_WIN32_API HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName,
                                            LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                                            HINSTANCE hInstance, LPVOID lpParam);
TAVIK_WIN32_API BOOL WINAPI DestroyWindow(HWND hWnd);
TAVIK_WIN32_API LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// > 0 for a message, 0 for WM_QUIT, -1 on an error.
TAVIK_WIN32_API BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin,
                                        UINT wMsgFilterMax);
TAVIK_WIN32_API LRESULT WINAPI DispatchMessageW(const MSG* lpMsg);
TAVIK_WIN32_API BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
TAVIK_WIN32_API VOID WINAPI PostQuitMessage(int nExitCode);
