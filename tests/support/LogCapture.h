// Captures every log record (all levels) while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "orvo/pc/log/MarbleLogger.h"

namespace tavik::test {

struct CapturedRecord {
    orvo::pc::log::LogLevel level;
    std::string file;
    std::string function;
    int line;
    std::wstring component;
    std::wstring message;
};

class LogCapture {
public:
    LogCapture() {
        auto& logger = orvo::pc::log::MarbleLogger::getInstance();
        previousThreshold = logger.GetThreshold();
        logger.SetThreshold(orvo::pc::log::LogLevel::Trace);
        logger.SetSink([this](const orvo::pc::log::LogRecord& record) {
            std::lock_guard<std::mutex> guard(lock);
            records.push_back(CapturedRecord{record.level, record.file, record.function,
                                             record.line, record.component, record.message});
        });
    }
    ~LogCapture() {
        auto& logger = orvo::pc::log::MarbleLogger::getInstance();
        logger.SetSink(nullptr);
        logger.SetThreshold(previousThreshold);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedRecord> Records() const {
        std::lock_guard<std::mutex> guard(lock);
        return records;
    }

private:
    mutable std::mutex lock;
    std::vector<CapturedRecord> records;
    orvo::pc::log::LogLevel previousThreshold;
};

} // namespace tavik::test
