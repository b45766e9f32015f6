// Win32 subset: kernel services — last error, handles, events, waits, files, modules, the clock
// and the process-wide thread pool with its timers.
#pragma once

#include "Types.h"

#define INFINITE 0xFFFFFFFFU
#define WAIT_OBJECT_0 0x00000000U
#define WAIT_ABANDONED 0x00000080U
#define WAIT_TIMEOUT 0x00000102U
#define WAIT_FAILED 0xFFFFFFFFU

#define GENERIC_READ 0x80000000U
#define GENERIC_WRITE 0x40000000U
#define FILE_SHARE_READ 0x00000001U
#define FILE_SHARE_WRITE 0x00000002U
#define CREATE_NEW 1U
#define CREATE_ALWAYS 2U
#define OPEN_EXISTING 3U
#define OPEN_ALWAYS 4U
#define FILE_ATTRIBUTE_NORMAL 0x00000080U
#define FILE_FLAG_OVERLAPPED 0x40000000U

#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800U

TAVIK_WIN32_API DWORD WINAPI GetLastError(void);
TAVIK_WIN32_API VOID WINAPI SetLastError(DWORD dwErrCode);
TAVIK_WIN32_API BOOL WINAPI CloseHandle(HANDLE hObject);

TAVIK_WIN32_API HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes,
                                           BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
TAVIK_WIN32_API BOOL WINAPI SetEvent(HANDLE hEvent);
TAVIK_WIN32_API BOOL WINAPI ResetEvent(HANDLE hEvent);
TAVIK_WIN32_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
TAVIK_WIN32_API VOID WINAPI Sleep(DWORD dwMilliseconds);
TAVIK_WIN32_API BOOL WINAPI SwitchToThread(void);

TAVIK_WIN32_API BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
TAVIK_WIN32_API BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);

TAVIK_WIN32_API HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess,
                                          DWORD dwShareMode,
                                          LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                          HANDLE hTemplateFile);

TAVIK_WIN32_API HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
TAVIK_WIN32_API HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
TAVIK_WIN32_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
TAVIK_WIN32_API BOOL WINAPI FreeLibrary(HMODULE hLibModule);
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002U
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004U
TAVIK_WIN32_API BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName,
                                               HMODULE* phModule);

// The process-wide thread pool.
typedef struct _TP_CALLBACK_INSTANCE* PTP_CALLBACK_INSTANCE;
typedef struct _TP_CALLBACK_ENVIRON* PTP_CALLBACK_ENVIRON;
typedef VOID(CALLBACK* PTP_SIMPLE_CALLBACK)(PTP_CALLBACK_INSTANCE Instance, PVOID Context);

TAVIK_WIN32_API VOID WINAPI FreeLibraryWhenCallbackReturns(PTP_CALLBACK_INSTANCE pci, HMODULE mod);
TAVIK_WIN32_API BOOL WINAPI TrySubmitThreadpoolCallback(PTP_SIMPLE_CALLBACK pfns, PVOID pv,
                                                        PTP_CALLBACK_ENVIRON pcbe);

// Pool timers. A due time is a FILETIME read as a signed count of 100 ns units: negative is
// relative to now, zero expires at once, positive is an absolute time since 1601.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME;

typedef struct _TP_TIMER TP_TIMER, *PTP_TIMER;
typedef VOID(CALLBACK* PTP_TIMER_CALLBACK)(PTP_CALLBACK_INSTANCE Instance, PVOID Context,
                                           PTP_TIMER Timer);

TAVIK_WIN32_API PTP_TIMER WINAPI CreateThreadpoolTimer(PTP_TIMER_CALLBACK pfnti, PVOID pv,
                                                       PTP_CALLBACK_ENVIRON pcbe);
TAVIK_WIN32_API VOID WINAPI SetThreadpoolTimer(PTP_TIMER pti, PFILETIME pftDueTime,
                                               DWORD msPeriod, DWORD msWindowLength);
TAVIK_WIN32_API VOID WINAPI WaitForThreadpoolTimerCallbacks(PTP_TIMER pti,
                                                            BOOL fCancelPendingCallbacks);
TAVIK_WIN32_API VOID WINAPI CloseThreadpoolTimer(PTP_TIMER pti);
