// The system error text of ORVO.PC.Platform.
//
// FormatSystemError turns a system error code into the system's text for it: FormatMessageW on
// Windows, without the trailing line end; elsewhere a table of the codes met by the library.
// Never empty: an unknown code gives a text that names its number. Any thread.
#pragma once

#include <cstdint>
#include <string>

#if defined(_WIN32)
#if defined(ORVO_PLATFORM_BUILDING)
#define ORVO_PLATFORM_API __declspec(dllexport)
#else
#define ORVO_PLATFORM_API __declspec(dllimport)
#endif
#else
#define ORVO_PLATFORM_API __attribute__((visibility("default")))
#endif

namespace orvo::pc::platform {

class ORVO_PLATFORM_API ErrorHelper {
public:
    static std::wstring FormatSystemError(uint32_t code);
};

} // namespace orvo::pc::platform
