/*
 * Filters log calls by a threshold and hands those that pass to a replaceable sink, or to stderr
 * when none is set. Trace, Warn and Error differ only in the level they give Write, which checks
 * the threshold, copies the sink pointer under the mutex, then stamps the record and delivers it
 * after unlocking. The default path turns the record into one UTF-8 line through FormatLine; a
 * custom sink receives the record itself. Sink and threshold are the shared state, both guarded by
 * the same lock.
 */
#include "orvo/pc/log/MarbleLogger.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace orvo::pc::log {

namespace {

const char* LevelName(LogLevel level) {
    switch (level) {
    case LogLevel::Trace:
        return "TRACE";
    case LogLevel::Warn:
        return "WARN";
    case LogLevel::Error:
        return "ERROR";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "?";
}

void AppendUtf8(std::string& out, uint32_t cp) {
    // Surrogates and values past the Unicode range have no valid UTF-8 form, so they become U+FFFD
    // and the output stays well formed.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits: U+20AC gives E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Wide text is UTF-16 on Windows and UTF-32 elsewhere; surrogate pairs are joined either way.
void AppendUtf8(std::string& out, const std::wstring& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t unit = static_cast<uint32_t>(text[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
            const uint32_t low = static_cast<uint32_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half holds 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. An
                // unpaired half keeps its value and is replaced by the overload above.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        AppendUtf8(out, unit);
    }
}

// Milliseconds since the first call, so the first record reads close to 0 and later changes to the
// system time don't disturb the order.
double MonotonicMs() {
    static const auto epoch = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - epoch)
        .count();
}

std::string WallClock() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
#if defined(_WIN32)
    // The two platforms take the arguments in opposite order; both fill the caller's struct, so
    // concurrent threads share no buffer.
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

void DefaultSink(const LogRecord& record) {
    // The newline joins the text before the write, so that one call outputs the whole line.
    const std::string line = MarbleLogger::FormatLine(record) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
#if defined(_WIN32)
    // The debugger takes wide text: the record's own texts, so that nothing is re-encoded.
    const std::wstring wide = L"[" + record.component + L"] " + record.message + L"\n";
    OutputDebugStringW(wide.c_str());
#endif
}

} // namespace

MarbleLogger::MarbleLogger() : threshold(LogLevel::Warn) {}

MarbleLogger& MarbleLogger::getInstance() {
    static MarbleLogger instance;
    return instance;
}

void MarbleLogger::Trace(const char* file, const char* function, int line,
                         const std::wstring& component, const std::wstring& message) {
    Write(LogLevel::Trace, file, function, line, component, message);
}

void MarbleLogger::Warn(const char* file, const char* function, int line,
                        const std::wstring& component, const std::wstring& message) {
    Write(LogLevel::Warn, file, function, line, component, message);
}

void MarbleLogger::Error(const char* file, const char* function, int line,
                         const std::wstring& component, const std::wstring& message) {
    Write(LogLevel::Error, file, function, line, component, message);
}

// An empty function leaves the pointer null, which restores the default sink. A Write that has
// already copied the old sink may still call it after this returns, so whatever that sink uses
// must outlive such calls.
void MarbleLogger::SetSink(Sink newSink) {
    std::shared_ptr<const Sink> replacement;
    if (newSink)
        replacement = std::make_shared<const Sink>(std::move(newSink));
    std::lock_guard<std::mutex> guard(lock);
    sink = std::move(replacement);
}

void MarbleLogger::SetThreshold(LogLevel newThreshold) {
    std::lock_guard<std::mutex> guard(lock);
    threshold = newThreshold;
}

LogLevel MarbleLogger::GetThreshold() const {
    std::lock_guard<std::mutex> guard(lock);
    return threshold;
}

// The time is read here, in UTC, not taken from the record, so a sink that formats late shows the
// later time. After it, a line reads like "WARN Touch a.cpp:12 Run: text", with "?" for a null
// file or function.
std::string MarbleLogger::FormatLine(const LogRecord& record) {
    std::string line = WallClock();
    line += ' ';
    line += LevelName(record.level);
    line += ' ';
    AppendUtf8(line, record.component);
    line += ' ';
    line += record.file ? record.file : "?";
    line += ':';
    line += std::to_string(record.line);
    line += ' ';
    line += record.function ? record.function : "?";
    line += ": ";
    AppendUtf8(line, record.message);
    return line;
}

void MarbleLogger::Write(LogLevel level, const char* file, const char* function, int line,
                         const std::wstring& component, const std::wstring& message) {
    std::shared_ptr<const Sink> current;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Relies on the enumerators' numeric order; a level equal to the threshold passes.
        if (static_cast<int>(level) < static_cast<int>(threshold))
            return;
        // The copy keeps the sink alive if another thread replaces it meanwhile. Calling it
        // unlocked lets a sink log or change the settings without deadlocking on this
        // non-recursive mutex, but several threads may be inside one sink at once.
        current = sink;
    }
    const LogRecord record{MonotonicMs(), level, file, function, line, component, message};
    if (current)
        (*current)(record);
    else
        DefaultSink(record);
}

} // namespace orvo::pc::log
