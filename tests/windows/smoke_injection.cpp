// The injector on the real system. Wine's user32 has no touch injection: there the factory
// must fail quietly. Everywhere a default-constructed injector refuses every operation.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tavik_win32.h>

#include "orvo/pc/log/MarbleLogger.h"
#include "tavik/TouchInjectorWin8.h"

#include "Smoke.h"

namespace {

using orvo::pc::log::LogLevel;
using orvo::pc::log::LogRecord;
using orvo::pc::log::MarbleLogger;
using orvo::pc::tavik::ITouchInjector;
using orvo::pc::tavik::TouchInjectorWin8;
using tavik::smoke::Check;

struct Captured {
    LogLevel level;
    std::string file;
    std::string function;
    int line;
    std::wstring message;
};

// Every record at every level while it lives.
class Capture {
public:
    Capture() : previous(MarbleLogger::getInstance().GetThreshold()) {
        MarbleLogger::getInstance().SetThreshold(LogLevel::Trace);
        MarbleLogger::getInstance().SetSink([this](const LogRecord& r) {
            std::lock_guard<std::mutex> guard(lock);
            records.push_back(Captured{r.level, r.file, r.function, r.line, r.message});
        });
    }
    ~Capture() {
        MarbleLogger::getInstance().SetSink(nullptr);
        MarbleLogger::getInstance().SetThreshold(previous);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Captured> Records() {
        std::lock_guard<std::mutex> guard(lock);
        return records;
    }

private:
    std::mutex lock;
    std::vector<Captured> records;
    LogLevel previous;
};

void Factory() {
    HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    Check(user32 != nullptr, "user32 loads from the system directory");
    const bool hasInjection = user32 != nullptr &&
                              GetProcAddress(user32, "InitializeTouchInjection") != nullptr &&
                              GetProcAddress(user32, "InjectTouchInput") != nullptr;
    if (user32 != nullptr)
        FreeLibrary(user32);

    Capture capture;
    std::shared_ptr<ITouchInjector> injector = TouchInjectorWin8::InitializeWin8TouchInjector();
    const std::vector<Captured> records = capture.Records();
    if (!hasInjection) {
        Check(!injector, "without touch injection in user32 the factory returns an empty pointer");
        Check(records.empty(), "without touch injection in user32 the factory logs nothing");
        return;
    }
    // A system with touch injection: ready, or refused with exactly one error line.
    Check(injector != nullptr ||
              (records.size() == 1 && records[0].level == LogLevel::Error &&
               records[0].line == 63 &&
               records[0].message.rfind(L"InitializeTouchInjection with max_num_fingers = 20 "
                                        L"failed with error: ",
                                        0) == 0),
          "with touch injection the factory is ready or logs why not");
    if (injector) {
        Check(injector->inject_touches(), "a ready injector sends an empty table");
        Check(injector->Release(), "a ready injector releases");
    }
}

void DefaultConstructed() {
    Capture capture;
    {
        TouchInjectorWin8 injector;
        Check(!injector.add_touch(1, 10, 10, false) && !injector.update_touch(1, 1, 1, false) &&
                  !injector.update_touch_abs(1, 5, 5, true) && !injector.remove_touch(1),
              "a default-constructed injector refuses contacts");
        Check(!injector.inject_touches(), "a default-constructed injector refuses to inject");
        Check(!injector.clear_touches(), "a default-constructed injector refuses to clear");
        Check(injector.Release(), "a default-constructed injector releases");
    }
    const std::vector<Captured> records = capture.Records();
    Check(records.size() == 1 && records[0].level == LogLevel::Error &&
              records[0].file == "TouchInjectorWin8" &&
              records[0].function == "orvo::pc::tavik::TouchInjectorWin8::inject_touches" &&
              records[0].line == 130 &&
              records[0].message == L"Inject: failed as TouchInjectorWin8 is NOT initialized",
          "its refused injection logs exactly one error line");
}

void Injection() {
    Factory();
    DefaultConstructed();
}

} // namespace

TAVIK_SMOKE_GROUP("injection", Injection);
