// Win32 subset: the monitors of the desktop, as user32 lists them.
//
// Rectangles are in desktop pixels (the primary monitor's top-left corner is (0, 0)); a thread
// that is not DPI aware reads them scaled to 96 DPI, as it reads the system metrics.
#pragma once

#include "Types.h"
#include "Window.h"

typedef struct HMONITOR__* HMONITOR;
typedef struct HDC__* HDC;
typedef RECT* LPRECT;
typedef const RECT* LPCRECT;

#define MONITORINFOF_PRIMARY 0x00000001U
#define CCHDEVICENAME 32

#define ERROR_INVALID_MONITOR_HANDLE 1461U

typedef struct tagMONITORINFO {
    DWORD cbSize; // sizeof(MONITORINFO) or sizeof(MONITORINFOEXW), set by the caller
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags;
} MONITORINFO, *LPMONITORINFO;

// MONITORINFO followed by the display device's name ("\\.\DISPLAY1").
typedef struct tagMONITORINFOEXW : tagMONITORINFO {
    WCHAR szDevice[CCHDEVICENAME];
} MONITORINFOEXW;

// Called for each monitor with its handle, a device context (null when none was given) and its
// rectangle (within the clip, when one was given); FALSE stops the enumeration.
typedef BOOL(CALLBACK* MONITORENUMPROC)(HMONITOR, HDC, LPRECT, LPARAM);

TAVIK_WIN32_API BOOL WINAPI EnumDisplayMonitors(HDC hdc, LPCRECT lprcClip,
                                                MONITORENUMPROC lpfnEnum, LPARAM dwData);
TAVIK_WIN32_API BOOL WINAPI GetMonitorInfoW(HMONITOR hMonitor, LPMONITORINFO lpmi);
