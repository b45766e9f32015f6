// A module that nothing else loads: the thread-pool table's FreeLibraryWhenCallbackReturns row
// gives a reference to it to the pool and watches it go. Test-only, never installed.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

extern "C" __declspec(dllexport) int TavikPoolProbe() {
    return 1;
}
