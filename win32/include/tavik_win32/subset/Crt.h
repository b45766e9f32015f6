// Win32 subset: what the library takes from the Microsoft C runtime beyond standard C++.
//
// wcstok_s is the runtime's re-entrant wide tokeniser: the context pointer carries the position
// between calls, runs of delimiters count as one and no empty token is returned. The C library
// here has the same function under the standard name wcstok. wcsstr is standard (<cwchar>).
#pragma once

#include <cwchar>

inline wchar_t* wcstok_s(wchar_t* text, const wchar_t* delimiters, wchar_t** context) {
    return std::wcstok(text, delimiters, context);
}
