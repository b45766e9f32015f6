// The export macro of ORVO.PC.TAVIK: every exported class carries TAVIK_API.
//
// Windows: dllexport while the library itself is built (TAVIK_BUILDING_LIBRARY), dllimport for a
// host. Elsewhere: default visibility; the library is built with hidden visibility, so nothing
// else leaves it.
#pragma once

#if defined(_WIN32)
#if defined(TAVIK_BUILDING_LIBRARY)
#define TAVIK_API __declspec(dllexport)
#else
#define TAVIK_API __declspec(dllimport)
#endif
#else
#define TAVIK_API __attribute__((visibility("default")))
#endif

// An exported class keeps standard-library members (mutexes, vectors); one toolchain builds the
// library and its host, so Visual C++'s warning about their DLL interface does not apply.
#if defined(_MSC_VER)
#define TAVIK_SUPPRESS_DLL_INTERFACE_WARNING __pragma(warning(disable : 4251))
#else
#define TAVIK_SUPPRESS_DLL_INTERFACE_WARNING
#endif
