// Win32 subset: pointer input records and touch injection, as user32 offers them.
//
// The library binds InitializeTouchInjection, InjectTouchInput, GetSystemMetrics and
// SetThreadDpiAwarenessContext at run time through GetProcAddress.
#pragma once

#include "Types.h"

typedef UINT32 POINTER_FLAGS;
typedef UINT32 TOUCH_FLAGS;
typedef UINT32 TOUCH_MASK;

#define POINTER_FLAG_NONE 0x00000000U
#define POINTER_FLAG_NEW 0x00000001U
#define POINTER_FLAG_INRANGE 0x00000002U
#define POINTER_FLAG_INCONTACT 0x00000004U
#define POINTER_FLAG_PRIMARY 0x00002000U
#define POINTER_FLAG_CONFIDENCE 0x00004000U
#define POINTER_FLAG_CANCELED 0x00008000U
#define POINTER_FLAG_DOWN 0x00010000U
#define POINTER_FLAG_UPDATE 0x00020000U
#define POINTER_FLAG_UP 0x00040000U

#define TOUCH_FLAG_NONE 0x00000000U
#define TOUCH_MASK_NONE 0x00000000U
#define TOUCH_MASK_CONTACTAREA 0x00000001U
#define TOUCH_MASK_ORIENTATION 0x00000002U
#define TOUCH_MASK_PRESSURE 0x00000004U

#define TOUCH_FEEDBACK_DEFAULT 0x1U
#define TOUCH_FEEDBACK_INDIRECT 0x2U
#define TOUCH_FEEDBACK_NONE 0x3U

#define MAX_TOUCH_COUNT 256

typedef enum tagPOINTER_INPUT_TYPE {
    PT_POINTER = 1,
    PT_TOUCH = 2,
    PT_PEN = 3,
    PT_MOUSE = 4,
    PT_TOUCHPAD = 5
} POINTER_INPUT_TYPE;

typedef enum tagPOINTER_BUTTON_CHANGE_TYPE { POINTER_CHANGE_NONE = 0 } POINTER_BUTTON_CHANGE_TYPE;

typedef struct tagPOINTER_INFO {
    POINTER_INPUT_TYPE pointerType;
    UINT32 pointerId;
    UINT32 frameId;
    POINTER_FLAGS pointerFlags;
    HANDLE sourceDevice;
    HWND hwndTarget;
    POINT ptPixelLocation;
    POINT ptHimetricLocation;
    POINT ptPixelLocationRaw;
    POINT ptHimetricLocationRaw;
    DWORD dwTime;
    UINT32 historyCount;
    INT32 InputData;
    DWORD dwKeyStates;
    UINT64 PerformanceCount;
    POINTER_BUTTON_CHANGE_TYPE ButtonChangeType;
} POINTER_INFO;

typedef struct tagPOINTER_TOUCH_INFO {
    POINTER_INFO pointerInfo;
    TOUCH_FLAGS touchFlags;
    TOUCH_MASK touchMask;
    RECT rcContact;
    RECT rcContactRaw;
    UINT32 orientation;
    UINT32 pressure;
} POINTER_TOUCH_INFO;

// GetSystemMetrics indices of the screen geometry: the primary monitor's size (it lies at (0, 0))
// and the virtual screen, the bounding rectangle of every monitor (its origin may be negative).
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_XVIRTUALSCREEN 76
#define SM_YVIRTUALSCREEN 77
#define SM_CXVIRTUALSCREEN 78
#define SM_CYVIRTUALSCREEN 79

TAVIK_WIN32_API int WINAPI GetSystemMetrics(int nIndex);

// A thread's DPI awareness: the predefined contexts are the small negative values below. Metrics
// read by a DPI-unaware thread are scaled to 96 DPI; an aware thread reads physical pixels.
typedef struct DPI_AWARENESS_CONTEXT__* DPI_AWARENESS_CONTEXT;
#define DPI_AWARENESS_CONTEXT_UNAWARE                                                              \
    (reinterpret_cast<DPI_AWARENESS_CONTEXT>(static_cast<LONG_PTR>(-1)))
#define DPI_AWARENESS_CONTEXT_SYSTEM_AWARE                                                         \
    (reinterpret_cast<DPI_AWARENESS_CONTEXT>(static_cast<LONG_PTR>(-2)))
#define DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE                                                    \
    (reinterpret_cast<DPI_AWARENESS_CONTEXT>(static_cast<LONG_PTR>(-3)))
#define DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2                                                 \
    (reinterpret_cast<DPI_AWARENESS_CONTEXT>(static_cast<LONG_PTR>(-4)))
#define DPI_AWARENESS_CONTEXT_UNAWARE_GDISCALED                                                    \
    (reinterpret_cast<DPI_AWARENESS_CONTEXT>(static_cast<LONG_PTR>(-5)))

// Bound at run time like the injection entry points (user32 of Windows 10 1607 and later).
TAVIK_WIN32_API DPI_AWARENESS_CONTEXT WINAPI
SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT dpiContext);

// The simulated user32.dll exports these two under their own names.
TAVIK_WIN32_API BOOL WINAPI InitializeTouchInjection(UINT32 maxCount, DWORD dwMode);
TAVIK_WIN32_API BOOL WINAPI InjectTouchInput(UINT32 count, const POINTER_TOUCH_INFO* contacts);
