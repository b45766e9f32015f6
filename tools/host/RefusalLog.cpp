#include "host/RefusalLog.h"

#include <atomic>
#include <mutex>
#include <string>

#include "orvo/pc/log/MarbleLogger.h"

namespace tavik::host {

namespace {

using orvo::pc::log::LogLevel;
using orvo::pc::log::LogRecord;
using orvo::pc::log::MarbleLogger;

const std::wstring libraryComponent = L"ORVO.PC.TAVIK";

} // namespace

struct RefusalLog::State {
    std::atomic<uint64_t> refusals{0};
    std::mutex echoLock;
    std::FILE* echo = nullptr;
};

// The sink runs on whichever thread logs, a delivery thread of the pool included: it only counts
// and writes, and takes no lock of the forwarder.
RefusalLog::RefusalLog(std::FILE* echo) : state(std::make_shared<State>()) {
    state->echo = echo;
    std::shared_ptr<State> shared = state;
    MarbleLogger::getInstance().SetSink([shared](const LogRecord& record) {
        if (record.level != LogLevel::Trace && record.component == libraryComponent)
            shared->refusals.fetch_add(1);
        if (shared->echo != nullptr) {
            const std::string line = MarbleLogger::FormatLine(record) + "\n";
            std::lock_guard<std::mutex> guard(shared->echoLock);
            std::fputs(line.c_str(), shared->echo);
            std::fflush(shared->echo);
        }
    });
}

RefusalLog::~RefusalLog() {
    MarbleLogger::getInstance().SetSink(nullptr);
}

uint64_t RefusalLog::Count() const {
    return state->refusals.load();
}

} // namespace tavik::host
