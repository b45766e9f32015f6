/*
 * Reads and writes touch recordings as text, one timed report in hex per line, and builds a
 * demonstration gesture from formulas. Loading runs from LoadGesture through the stream overload
 * to the string overload of ParseGesture, which collects errors line by line and gives back either
 * all the reports or none. Reports hold absolute times while the text holds delays, so parsing
 * adds up what FormatGesture takes apart. The built-in gesture is computed scan by scan as
 * contacts, which RenderFrames packs into the same kind of reports.
 */
#include "host/Gesture.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "host/OutputFile.h"
#include "host/Text.h"

namespace tavik::host {

namespace {

constexpr uint8_t reportId = 0x01; // byte 0: the sensor's report id, which nobody reads

// Splits on white space, which includes the carriage return of a Windows line end. No token is
// ever empty, so callers may read a token's first character without a check.
std::vector<std::string> Tokens(const std::string& line) {
    std::vector<std::string> tokens;
    std::istringstream words(line);
    std::string word;
    while (words >> word)
        tokens.push_back(word);
    return tokens;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    // The cast matters: std::tolower is undefined for a negative char, which a byte above 0x7f can
    // be.
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower >= 'a' && lower <= 'f')
        return lower - 'a' + 10;
    return -1;
}

// "+8", "+0.5": digits with at most one point, nothing else (no signs, exponents or names).
bool ParseDelay(const std::string& token, double& delay, std::string& error) {
    // The caller has already seen the leading '+', which is dropped here.
    const std::string number = token.substr(1);
    // Requiring a digit as well turns away "+" and "+.", which the other tests would let through
    // or leave to strtod.
    const bool wellFormed =
        !number.empty() && std::count(number.begin(), number.end(), '.') <= 1 &&
        std::any_of(number.begin(), number.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }) &&
        std::all_of(number.begin(), number.end(), [](char c) {
            return c == '.' || std::isdigit(static_cast<unsigned char>(c)) != 0;
        });
    if (!wellFormed) {
        error = "bad delay '" + token + "': expected +MILLISECONDS, for example +8 or +0.5";
        return false;
    }
    // A very long run of digits overflows to infinity, which the limit below then refuses.
    delay = std::strtod(number.c_str(), nullptr);
    if (delay > maxReportDelayMs) {
        error = "the delay " + token + " ms is longer than the longest allowed, +60000";
        return false;
    }
    return true;
}

// Appends to bytes as it goes, so after a false return bytes may hold the tokens before the bad
// one; the caller drops them. The bytes may be written apart or run together: "1a ff" and "1aff"
// give the same two.
bool ParseBytes(const std::vector<std::string>& tokens, size_t first, std::vector<uint8_t>& bytes,
                std::string& error) {
    for (size_t i = first; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        if (token[0] == '+') {
            error = "a delay may only start the line, found '" + token + "' after the bytes";
            return false;
        }
        // Digits are checked before the length, so a mistyped word is reported as not hexadecimal
        // rather than as having an odd number of digits.
        for (char c : token) {
            if (HexValue(c) < 0) {
                error = "'" + token + "' is not hexadecimal";
                return false;
            }
        }
        if (token.size() % 2 != 0) {
            error = "'" + token + "' has an odd number of hex digits; write each byte as two";
            return false;
        }
        // Takes two digits at a time, the high one first: "1a" gives 1 * 16 + 10 = 26.
        for (size_t d = 0; d < token.size(); d += 2)
            bytes.push_back(static_cast<uint8_t>(HexValue(token[d]) * 16 + HexValue(token[d + 1])));
    }
    return true;
}


// One size serves as both width and height, and a hovering contact reports no pressure whatever
// its pressure field says.
RawRecord RecordOf(const SensorContact& c) {
    RawRecord record;
    record.status = c.touching ? report::statusTouching : report::statusInRange;
    record.id = c.id;
    record.x = report::RawUnits(c.x);
    record.y = report::RawUnits(c.y);
    record.width = report::RawUnits(c.size);
    record.height = report::RawUnits(c.size);
    record.pressure = c.touching ? c.pressure : 0;
    return record;
}

} // namespace

std::vector<uint8_t> SensorReport(const RawRecord* records, size_t n, uint8_t count) {
    std::vector<uint8_t> bytes = report::EncodeReport(records, n, count);
    bytes[report::reportIdOffset] = reportId;
    return bytes;
}

namespace {

// Errors beyond the limit are only counted, so a long bad file cannot fill the list; LoadGesture
// reports the count as one last message.
void AddError(ParsedGesture& parsed, int line, std::string message) {
    if (parsed.errors.size() < maxListedGestureErrors)
        parsed.errors.push_back(GestureError{line, std::move(message)});
    else
        ++parsed.unlistedErrors;
}

} // namespace

ParsedGesture ParseGesture(const std::string& text) {
    ParsedGesture parsed;
    Gesture& gesture = parsed.gesture;
    // The sum of the delays so far. The first report is placed at its own delay, not at 0: lines
    // with +8 and +0.5 give reports at 8 and 8.5.
    double time = 0.0;
    int lineNumber = 0;
    // A byte-order mark says the file is UTF-8, which it must be anyway.
    const size_t bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // A recording cut while it was written ends in a line without its end: left out.
    size_t size = text.size();
    // Applies only to text that starts with the recording mark. In other files a last line without
    // a line end is read like the rest.
    if (text.compare(bom, std::strlen(recordingMark), recordingMark) == 0 && size > bom &&
        text.back() != '\n') {
        const size_t lastEnd = text.rfind('\n');
        // Keeps everything up to and including the last line end. If there is none, nothing is
        // left to read and the check for an empty gesture reports it.
        size = lastEnd == std::string::npos ? bom : lastEnd + 1;
        parsed.cutShort = true;
    }
    for (size_t begin = bom; begin < size;) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos || end > size)
            end = size;
        ++lineNumber;
        // Copies at most one byte more than the limit, which is enough to tell that the line is
        // too long without copying all of it.
        std::string line = text.substr(begin, std::min(end - begin, maxGestureLineBytes + 1));
        // Moved on before the checks, so each continue below goes to the next line.
        begin = end + 1;
        if (line.size() > maxGestureLineBytes) {
            AddError(parsed, lineNumber,
                     "the line is longer than " + std::to_string(maxGestureLineBytes) + " bytes");
            continue;
        }
        // Tested before the comment is cut off, so text after a '#' is checked too.
        const std::string notText = NotTextReason(line);
        if (!notText.empty()) {
            // A file that is not text would give an error on every line: one says it all.
            parsed.errors.clear();
            parsed.unlistedErrors = 0;
            AddError(parsed, lineNumber, "not a text file: " + notText);
            break;
        }
        const size_t comment = line.find('#');
        if (comment != std::string::npos)
            line.erase(comment);
        const std::vector<std::string> tokens = Tokens(line);
        if (tokens.empty())
            continue;

        std::string error;
        double delay = defaultReportDelayMs;
        size_t first = 0;
        if (tokens[0][0] == '+') {
            if (!ParseDelay(tokens[0], delay, error)) {
                AddError(parsed, lineNumber, error);
                continue;
            }
            first = 1;
        }
        std::vector<uint8_t> bytes;
        // The word for an empty report must stand alone after the optional delay. The size is
        // compared first, so a line with just a delay does not read past the last token.
        const bool empty = tokens.size() == first + 1 && tokens[first] == emptyReportWord;
        if (!empty && !ParseBytes(tokens, first, bytes, error)) {
            AddError(parsed, lineNumber, error);
            continue;
        }
        if (bytes.empty() && !empty) {
            AddError(parsed, lineNumber, "a delay needs a report after it");
            continue;
        }
        if (bytes.size() > report::reportSize) {
            AddError(parsed, lineNumber,
                     "the report has " + std::to_string(bytes.size()) +
                         " bytes; a report has at most 64");
            continue;
        }
        // Reached only by accepted lines, so a line with an error does not move the time.
        time += delay;
        gesture.reports.push_back(TimedReport{time, std::move(bytes)});
    }
    if (parsed.errors.empty() && gesture.reports.empty())
        AddError(parsed, 0, "no report in the file");
    // Later lines are still parsed after an error so that their errors are listed as well, but a
    // failed parse hands out no part of the gesture.
    if (parsed.Failed())
        gesture.reports.clear();
    return parsed;
}

ParsedGesture ParseGesture(std::istream& text) {
    std::string content;
    char chunk[65536];
    // The last read usually comes up short and sets the stream's fail state, yet gcount still
    // gives its bytes; the read after that gives 0 and ends the loop. The size test stops an
    // overlong input at most one chunk past the limit.
    while (content.size() <= maxGestureFileBytes && text.read(chunk, sizeof chunk).gcount() > 0)
        content.append(chunk, static_cast<size_t>(text.gcount()));
    if (content.size() > maxGestureFileBytes) {
        ParsedGesture parsed;
        // A shift by 20 divides by 1048576, the bytes in a MiB.
        AddError(parsed, 0, "longer than " + std::to_string(maxGestureFileBytes >> 20) + " MiB");
        return parsed;
    }
    return ParseGesture(content);
}

ParsedGesture LoadGesture(const std::string& path, std::vector<std::string>& messages) {
    ParsedGesture parsed;
    std::error_code status;
    // Only a regular file has an end: a device or a pipe may never stop giving bytes.
    const std::filesystem::file_status kind = std::filesystem::status(path, status);
    std::ifstream file;
    if (status) {
        AddError(parsed, 0, "cannot open: " + status.message());
    } else if (!std::filesystem::is_regular_file(kind)) {
        AddError(parsed, 0, "not a regular file");
    } else {
        // Binary mode keeps the bytes as they are in the file, with no translation of line ends.
        file.open(path, std::ios::binary);
        if (!file)
            AddError(parsed, 0, "cannot open: " + SystemReason());
    }
    if (!parsed.Failed()) {
        // Replaces the whole result, so the name can only be set afterwards.
        parsed = ParseGesture(file);
        parsed.gesture.name = path;
    }
    const std::string shown = Printable(path);
    for (const GestureError& e : parsed.errors)
        messages.push_back(e.line > 0 ? shown + ":" + std::to_string(e.line) + ": " + e.message
                                      : shown + ": " + e.message);
    if (parsed.unlistedErrors > 0)
        messages.push_back(shown + ": " + std::to_string(parsed.unlistedErrors) + " more errors");
    return parsed;
}

std::string FormatGesture(const Gesture& gesture) {
    std::string text = "# " +
                       (gesture.name.empty() ? std::string("gesture") : Printable(gesture.name)) +
                       ": " + std::to_string(gesture.reports.size()) + " reports\n" +
                       "# each line: +DELAY_MS since the previous report, then the report in "
                       "hex\n";
    // Starting from 0 gives the first report its full time as its delay, which is how ParseGesture
    // reads it back. Reports at 8 and 8.5 are written as +8 and +0.5.
    double previous = 0.0;
    for (const TimedReport& report : gesture.reports) {
        text += FormatReportLine(report.atMs - previous, report.bytes);
        previous = report.atMs;
    }
    return text;
}

std::string FormatReportLine(double delayMs, const std::vector<uint8_t>& bytes) {
    std::string line;
    AppendReportLine(line, delayMs, bytes.data(), bytes.size());
    return line;
}

void AppendReportLine(std::string& text, double delayMs, const uint8_t* bytes, size_t length) {
    // "+DELAY" to the microsecond, without trailing zeros.
    char delay[32];
    int n = std::snprintf(delay, sizeof delay, "+%.3f", delayMs);
    // "+8.000" shrinks to "+8." and then to "+8", and "+0.500" to "+0.5". The point stops the
    // loop, so "+10.000" keeps the zero of its 10.
    while (n > 1 && delay[n - 1] == '0')
        --n;
    if (n > 1 && delay[n - 1] == '.')
        --n;
    text.append(delay, static_cast<size_t>(n));
    // A delay with nothing after it is an error to ParseGesture, so an empty report is written as
    // its own word.
    if (length == 0) {
        text += ' ';
        text += emptyReportWord;
    }
    static constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        // Three characters without a terminator, which is why append gets the length: 0x1a becomes
        // " 1a".
        const char hex[3] = {' ', digits[bytes[i] >> 4], digits[bytes[i] & 0x0f]};
        text.append(hex, sizeof hex);
    }
    text += '\n';
}

std::vector<TimedReport> RenderFrames(const std::vector<SensorFrame>& frames,
                                      double continuationGapMs) {
    std::vector<TimedReport> reports;
    for (const SensorFrame& frame : frames) {
        // A frame announces 1 to 255 records in one byte; an empty scan sends nothing.
        const size_t count = std::min<size_t>(frame.contacts.size(), report::largestFrame);
        // The first report of a frame carries the total count and the following ones carry 0. With
        // four records to a report, 5 contacts give a report of 4 records with count 5 at the
        // frame's time, then one of 1 record with count 0 a gap later.
        for (size_t first = 0, n = 0; first < count; first += recordsPerReport, ++n) {
            RawRecord records[recordsPerReport];
            size_t r = 0;
            for (; r < recordsPerReport && first + r < count; ++r)
                records[r] = RecordOf(frame.contacts[first + r]);
            reports.push_back(TimedReport{
                frame.atMs + static_cast<double>(n) * continuationGapMs,
                SensorReport(records, r, first == 0 ? static_cast<uint8_t>(count) : 0)});
        }
    }
    return reports;
}

namespace {

// Starts and stops gently: the slope is 0 at both ends, and 0.25 gives 0.0625 * 2.5 = 0.15625. The
// clamp lets callers pass times before or after the movement, which hold the start or the end
// position.
double Ease(double u) {
    u = std::clamp(u, 0.0, 1.0);
    return u * u * (3.0 - 2.0 * u);
}

double Lerp(double a, double b, double u) {
    return a + (b - a) * u;
}

// A finger on glass is never perfectly still: a few hundredths of a millimetre of jitter.
double Jitter(double t, double phase) {
    // Depends on nothing but the time and the phase, so the built-in gesture comes out the same on
    // each run.
    return 0.0004 * std::sin(t / 23.0 + phase);
}

SensorContact Finger(uint8_t id, bool touching, double x, double y, double t) {
    SensorContact c;
    c.id = id;
    c.touching = touching;
    c.x = x + (touching ? Jitter(t, id) : 0.0);
    // The doubled phase keeps x and y from swaying in step.
    c.y = y + (touching ? Jitter(t, id * 2.0) : 0.0);
    c.size = touching ? 0.012 : 0.008;
    c.pressure = 0x40;
    return c;
}

constexpr double scanMs = 8.0; // 125 scans a second
// A whole number of scans (238 * 8), so the first finger of the hand lands exactly on a scan.
// Finger 1 leaves at 1696, which leaves a pause without contacts before it.
constexpr double handStartMs = 1904.0;

void AddPinchAndDrag(double t, std::vector<SensorContact>& contacts) {
    // Finger 1 approaches in hover, touches, pinches inwards, drags away along a curve, lifts
    // and drifts away in hover.
    if (t < 24.0) {
        contacts.push_back(Finger(1, false, 0.30, 0.50, t));
    } else if (t < 1600.0) {
        double x = 0.30;
        double y = 0.50;
        if (t >= 120.0 && t < 1000.0) {
            // The pinch is over at 120 + 780 = 900, and the finger rests at (0.43, 0.52) until the
            // drag starts from that same point at 1000.
            const double u = Ease((t - 120.0) / 780.0);
            x = Lerp(0.30, 0.43, u);
            y = Lerp(0.50, 0.52, u);
        } else if (t >= 1000.0) {
            const double u = Ease((t - 1000.0) / 560.0);
            // A quadratic curve from (0.43, 0.52) bending through (0.60, 0.58) to (0.62, 0.28).
            x = (1 - u) * (1 - u) * 0.43 + 2 * (1 - u) * u * 0.60 + u * u * 0.62;
            y = (1 - u) * (1 - u) * 0.52 + 2 * (1 - u) * u * 0.58 + u * u * 0.28;
        }
        contacts.push_back(Finger(1, true, x, y, t));
    } else if (t <= 1696.0) {
        // Lifted, it drifts away in range above the surface before it leaves.
        const double u = Ease((t - 1600.0) / 96.0);
        contacts.push_back(Finger(1, false, Lerp(0.62, 0.68, u), Lerp(0.28, 0.22, u), t));
    }
    // Finger 2 comes straight down, pinches towards finger 1, lifts and leaves.
    if (t >= 40.0 && t < 952.0) {
        // Runs on the same clock as finger 1's pinch, so the two close in together. At 510, u is
        // 0.5 and the finger is at (0.635, 0.49).
        const double u = t < 120.0 ? 0.0 : Ease((t - 120.0) / 780.0);
        contacts.push_back(Finger(2, true, Lerp(0.70, 0.57, u), Lerp(0.50, 0.48, u), t));
    } else if (t >= 952.0 && t <= 960.0) {
        contacts.push_back(Finger(2, false, 0.57, 0.475, t));
    }
}

void AddHandSwipe(double t, std::vector<SensorContact>& contacts) {
    static const double base[5][2] = {
        {0.16, 0.80}, {0.22, 0.64}, {0.29, 0.57}, {0.36, 0.59}, {0.43, 0.69}};
    // The sweep starts 64 ms in, after the last finger has landed at 32, and ends at 624, before
    // the first lifts at 664.
    const double u = Ease((t - handStartMs - 64.0) / 560.0);
    // The hand sweeps right and up along a shallow arc.
    const double rise = 0.06 * u + 0.08 * std::sin(3.14159265358979 * u);
    for (int i = 0; i < 5; ++i) {
        const double down = handStartMs + scanMs * i;
        const double lift = handStartMs + 664.0 + 16.0 * i;
        // At t == lift the finger is still reported once, as hovering, and then it is gone. Down
        // and lift times are whole multiples of the scan period and exact as doubles, so a scan
        // does hit that moment.
        if (t < down || t > lift)
            continue;
        const uint8_t id = static_cast<uint8_t>(3 + i);
        SensorContact c = Finger(id, t < lift, base[i][0] + 0.36 * u, base[i][1] - rise, t);
        if (i == 0) { // the thumb presses wider and harder
            c.size = c.touching ? 0.016 : 0.010;
            c.pressure = 0x50;
        }
        contacts.push_back(c);
    }
}

} // namespace

Gesture BuiltInGesture() {
    std::vector<SensorFrame> frames;
    // Runs to 800 ms after the hand starts, past the last finger's lift at 664 + 64 = 728. Scans
    // without contacts add no frame, so pauses show up only as longer delays between reports.
    for (double t = 0.0; t <= handStartMs + 800.0; t += scanMs) {
        SensorFrame frame{t, {}};
        AddPinchAndDrag(t, frame.contacts);
        AddHandSwipe(t, frame.contacts);
        if (!frame.contacts.empty())
            frames.push_back(std::move(frame));
    }
    return Gesture{"built-in: pinch, lift, drag, five-finger swipe", RenderFrames(frames)};
}

} // namespace tavik::host
