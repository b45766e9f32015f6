// A gesture: the sensor's 64-byte reports with the times at which they arrive.
//
// Text form, one report a line, so that users can write or capture their own:
//
//   # two contacts in one report; '#' starts a comment, blank lines are ignored
//   +8 01 03 01 00 26 00 00 ...     (up to 64 bytes in hex: pairs of digits, spaces optional)
//
// A line may start with a delay, +MILLISECONDS (a decimal number, 0 to 60000): the report comes
// that long after the previous one (the first one that long after the start). Without a delay it
// comes 8 ms after, one scan of a 125 Hz sensor. A report shorter than 64 bytes is a short USB
// transfer (the reader sees its true length); the word "empty" instead of bytes is a
// zero-length one. A recording (a file whose first line starts with recordingMark) whose last
// line has no end of line was cut while it was written: that line is left out. docs/GESTURES.md describes the form; the
// report's layout is the library's own (input/TouchReport.h), used here to make reports.
//
// A file is read only when it is a regular file of at most maxGestureFileBytes, and as text:
// UTF-8 (a byte-order mark is skipped) without NUL or other control bytes but tab and line
// ends, lines of at most maxGestureLineBytes.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "input/TouchReport.h"

namespace tavik::host {

namespace report = orvo::pc::tavik::report;
using report::RawRecord;
using report::recordsPerReport;

inline constexpr double defaultReportDelayMs = 8.0;
inline constexpr double maxReportDelayMs = 60000.0;
inline constexpr size_t maxGestureLineBytes = 4096;
// About 45 minutes of a 125 Hz sensor's reports.
inline constexpr size_t maxGestureFileBytes = size_t{64} << 20;
// Errors beyond these are counted, not listed.
inline constexpr size_t maxListedGestureErrors = 20;
// The first line of a recording (Recording.h) starts with this.
inline constexpr const char* recordingMark = "# tavik recording";
// The word for a zero-length report.
inline constexpr const char* emptyReportWord = "empty";

struct TimedReport {
    double atMs = 0.0; // since the start of the gesture
    std::vector<uint8_t> bytes;
};

struct Gesture {
    std::string name;
    std::vector<TimedReport> reports;

    double DurationMs() const { return reports.empty() ? 0.0 : reports.back().atMs; }
};

struct GestureError {
    int line = 0; // 1-based; 0 for the file as a whole
    std::string message;
};

struct ParsedGesture {
    Gesture gesture; // empty whenever there are errors: a faulty file plays nothing
    bool cutShort = false; // a recording's last line, cut while it was written, was left out
    std::vector<GestureError> errors; // the first maxListedGestureErrors
    size_t unlistedErrors = 0;        // and how many more there were

    bool Failed() const { return !errors.empty(); }
};

ParsedGesture ParseGesture(const std::string& text);
ParsedGesture ParseGesture(std::istream& text);
// Reads and parses a file; errors read "PATH:LINE: message" (or "PATH: message"), the last one
// "PATH: N more errors" when there were more than the listed ones.
ParsedGesture LoadGesture(const std::string& path, std::vector<std::string>& messages);
// One line of the text form: the delay since the previous report, then the report in hex.
std::string FormatReportLine(double delayMs, const std::vector<uint8_t>& bytes);
// The same line appended to `text`, allocating nothing once `text` has room for it.
void AppendReportLine(std::string& text, double delayMs, const uint8_t* bytes, size_t length);
// The text form, which ParseGesture reads back to the same reports and times (to the
// microsecond).
std::string FormatGesture(const Gesture& gesture);

// What the sensor sees of one contact in one scan. Positions and size in sensor units
// (full scale 1.0 = 32768 raw steps).
struct SensorContact {
    uint8_t id = 0;
    bool touching = true;
    double x = 0.0;
    double y = 0.0;
    double size = 0.012;
    uint8_t pressure = 0x40;
};

struct SensorFrame {
    double atMs = 0.0;
    std::vector<SensorContact> contacts;
};

// A frame's records, four to a report: the first report carries the frame's record count, each
// further one a count of 0 and comes `continuationGapMs` after the one before.
std::vector<TimedReport> RenderFrames(const std::vector<SensorFrame>& frames,
                                      double continuationGapMs = 1.0);

// One report of records exactly as the sensor sends them, `count` at the count byte and the
// sensor's report id in byte 0: what RenderFrames makes of each group of four.
std::vector<uint8_t> SensorReport(const RawRecord* records, size_t n, uint8_t count);

// Two fingers come down (one from hover) and pinch; one lifts; the other drags and lifts; after a
// pause a hand of five fingers swipes, its frames spanning two reports. 125 scans a second.
Gesture BuiltInGesture();

} // namespace tavik::host
