// The library's entry point: loading and unloading run nothing of the library's own.
#include <tavik_win32.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
