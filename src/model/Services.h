// The library's side of the maker's services: the time stamp, and the logging convention of the
// injector (message built in a wide string stream, nothing logged when it is empty, the fixed
// component name).
#pragma once

#include <sstream>
#include <string>

#include "orvo/pc/common/utilities/PerformanceTimer.h"
#include "orvo/pc/log/MarbleLogger.h"

namespace orvo::pc::tavik::model {

enum class LogLevel { Trace, Warn, Error };

inline constexpr const wchar_t* logComponent = L"ORVO.PC.TAVIK";

inline double TimeStamp() {
    return common::utilities::PerformanceTimer::GetTimeStamp();
}

template <typename... Pieces>
void Log(LogLevel level, const char* file, const char* function, int line,
         const Pieces&... pieces) {
    std::wostringstream text;
    (text << ... << pieces);
    const std::wstring message = text.str();
    if (message.empty())
        return;
    const std::wstring component(logComponent);
    log::MarbleLogger& logger = log::MarbleLogger::getInstance();
    switch (level) {
    case LogLevel::Trace:
        logger.Trace(file, function, line, component, message);
        break;
    case LogLevel::Warn:
        logger.Warn(file, function, line, component, message);
        break;
    case LogLevel::Error:
        logger.Error(file, function, line, component, message);
        break;
    }
}

} // namespace orvo::pc::tavik::model
