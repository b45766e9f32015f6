// Text that comes from outside (file contents, file names, the sensor's strings) on its way to a
// terminal or into a file of ours.
#pragma once

#include <cstddef>
#include <string>

namespace tavik::host {

// The length of the valid UTF-8 sequence at `text[at]`, or 0 when the bytes there are not one
// (overlong forms, surrogates and code points beyond U+10FFFF are not).
size_t Utf8SequenceLength(const std::string& text, size_t at);

// Whether a control character starts at `text[at]`: C0 (but tab), DEL, or C1 in UTF-8.
bool IsControl(const std::string& text, size_t at);

// Why one line of a text file (its end of line removed, a '\r' before it kept) is not text:
// "a NUL byte at column 3", "a byte that is not UTF-8 at column 1", "the control character 27
// at column 4"; empty when it is text.
std::string NotTextReason(const std::string& line);

// `text` with every control character (but tab) and every byte that does not belong to valid UTF-8
// replaced by '?': safe to print, and to put into XML once escaped.
std::string Printable(const std::string& text);

// A string of the system's (a firmware version, a hardware identifier): printable ASCII is kept,
// anything else is shown as '?'.
std::string PrintableAscii(const std::wstring& text);

// Printable, with &, <, >, " and ' escaped for XML text and attribute values.
std::string XmlText(const std::string& text);

} // namespace tavik::host
