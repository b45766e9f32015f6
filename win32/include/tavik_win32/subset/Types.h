// Win32 subset: basic types, handles, error codes and the calling-convention macros.
//
// Sizes follow the 64-bit Windows data model (LLP64): DWORD, LONG and ULONG are 32 bits,
// pointers and the *_PTR types 64. Text is wchar_t, as in the library's wide strings.
#pragma once

#include <cstddef>
#include <cstdint>

// Entry points of the simulated machine: C linkage, visible from its shared library.
#define TAVIK_WIN32_API extern "C" __attribute__((visibility("default")))

#define WINAPI
#define CALLBACK
#define VOID void

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned char UCHAR;
typedef uint16_t USHORT;
typedef uint16_t WORD;
typedef int32_t LONG;
typedef int32_t INT32;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef uint32_t UINT32;
typedef uint32_t UINT;
typedef uint64_t UINT64;
typedef int64_t LONGLONG;
typedef uint64_t ULONG_PTR;
typedef int64_t LONG_PTR;
typedef wchar_t WCHAR;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef WCHAR* PWSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* LPCWSTR;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef ULONG* PULONG;
typedef UCHAR* PUCHAR;
typedef BYTE* PBYTE;

typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef struct HINSTANCE__* HMODULE;
typedef struct HWND__* HWND;
typedef long long (*FARPROC)();

#define TRUE 1
#define FALSE 0

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))

typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}
inline bool operator!=(const GUID& a, const GUID& b) {
    return !(a == b);
}

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT;

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT;

typedef union _LARGE_INTEGER {
    LONGLONG QuadPart;
} LARGE_INTEGER;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// The asynchronous I/O record. Internal holds the completion status (STATUS_PENDING while the
// operation runs), InternalHigh the number of bytes transferred.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

#define STATUS_PENDING 0x00000103U

// System error codes met by the library, its services and the simulated machine.
#define ERROR_SUCCESS 0U
#define ERROR_FILE_NOT_FOUND 2U
#define ERROR_PATH_NOT_FOUND 3U
#define ERROR_ACCESS_DENIED 5U
#define ERROR_INVALID_HANDLE 6U
#define ERROR_NOT_ENOUGH_MEMORY 8U
#define ERROR_BAD_FORMAT 11U
#define ERROR_OUTOFMEMORY 14U
#define ERROR_NOT_READY 21U
#define ERROR_BAD_COMMAND 22U
#define ERROR_BAD_LENGTH 24U
#define ERROR_GEN_FAILURE 31U
#define ERROR_SHARING_VIOLATION 32U
#define ERROR_NOT_SUPPORTED 50U
#define ERROR_INVALID_PARAMETER 87U
#define ERROR_SEM_TIMEOUT 121U
#define ERROR_INSUFFICIENT_BUFFER 122U
#define ERROR_INVALID_NAME 123U
#define ERROR_MOD_NOT_FOUND 126U
#define ERROR_PROC_NOT_FOUND 127U
#define ERROR_BUSY 170U
#define ERROR_NO_MORE_ITEMS 259U
#define ERROR_OPERATION_ABORTED 995U
#define ERROR_IO_INCOMPLETE 996U
#define ERROR_IO_PENDING 997U
#define ERROR_INVALID_FLAGS 1004U
#define ERROR_DEVICE_NOT_CONNECTED 1167U
#define ERROR_NOT_FOUND 1168U
#define ERROR_TIMEOUT 1460U
#define ERROR_INVALID_USER_BUFFER 1784U
#define ERROR_NO_SUCH_DEVICE 433U
#define ERROR_DEVICE_REMOVED 1617U
