// The one place that picks the platform for every Win32 call of the library and its services.
//
// On Windows this is the real SDK. Elsewhere it is our own subset of the same surface, declared
// from what the library needs and served by the simulated machine (win32/sim), so that library
// sources read as plain Win32 code on both.
#pragma once

#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// Touch injection (POINTER_TOUCH_INFO) needs the Windows 8 declarations.
#if !defined(_WIN32_WINNT) || (_WIN32_WINNT < 0x0602)
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#if !defined(WINVER) || (WINVER < 0x0602)
#undef WINVER
#define WINVER 0x0602
#endif

#include <windows.h>
#include <setupapi.h>
// The WinUsb_* functions declared here are not imported: the library defines them itself
// (win32/windows/WinUsbBinding.cpp) and binds WinUSB from the system directory at run time.
#include <winusb.h>

#else

#include "tavik_win32/subset/Types.h"
#include "tavik_win32/subset/Kernel.h"
#include "tavik_win32/subset/SetupApi.h"
#include "tavik_win32/subset/WinUsb.h"
#include "tavik_win32/subset/User32.h"
#include "tavik_win32/subset/Window.h"
#include "tavik_win32/subset/Display.h"
#include "tavik_win32/subset/Crt.h"

#endif
