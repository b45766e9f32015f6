// The process-wide logger of ORVO.PC.Log.
//
// Trace, Warn and Error take (file, function, line, component, message) and may be called from
// any thread. Records below the threshold (default Warn) are dropped before any sink sees them.
// The default sink writes one UTF-8 line per record to standard error (and, on Windows, to the
// debugger): time, level, component, file:line, function, message. A host may install its own
// sink, which then receives every field of every record that passes the threshold; it is called
// on the logging thread, outside the logger's lock, and may itself log.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#if defined(_WIN32)
#if defined(ORVO_LOG_BUILDING)
#define ORVO_LOG_API __declspec(dllexport)
#else
#define ORVO_LOG_API __declspec(dllimport)
#endif
#else
#define ORVO_LOG_API __attribute__((visibility("default")))
#endif

namespace orvo::pc::log {

enum class LogLevel { Trace = 0, Warn = 1, Error = 2 };

// One record as a sink receives it; the texts are valid for the duration of the sink call.
struct LogRecord {
    double timeMs; // monotonic milliseconds since the logger's first use
    LogLevel level;
    const char* file;
    const char* function;
    int line;
    const std::wstring& component;
    const std::wstring& message;
};

class ORVO_LOG_API MarbleLogger {
public:
    using Sink = std::function<void(const LogRecord&)>;

    static MarbleLogger& getInstance();

    void Trace(const char* file, const char* function, int line, const std::wstring& component,
               const std::wstring& message);
    void Warn(const char* file, const char* function, int line, const std::wstring& component,
              const std::wstring& message);
    void Error(const char* file, const char* function, int line, const std::wstring& component,
               const std::wstring& message);

    // Replaces the sink; an empty function restores the default one.
    void SetSink(Sink sink);
    void SetThreshold(LogLevel threshold);
    LogLevel GetThreshold() const;

    // The default sink's line for a record, without the line end (UTF-8).
    static std::string FormatLine(const LogRecord& record);

    MarbleLogger(const MarbleLogger&) = delete;
    MarbleLogger& operator=(const MarbleLogger&) = delete;

private:
    MarbleLogger();
    void Write(LogLevel level, const char* file, const char* function, int line,
               const std::wstring& component, const std::wstring& message);

    mutable std::mutex lock;
    std::shared_ptr<const Sink> sink;
    LogLevel threshold;
};

} // namespace orvo::pc::log
