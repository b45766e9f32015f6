// Runs on Windows (or Wine) against the real system: what can be checked without the sensor.
#include <cstdio>
#include <string>
#include <vector>

#include <tavik_win32.h>

#include "orvo/pc/common/utilities/PerformanceTimer.h"
#include "orvo/pc/log/MarbleLogger.h"
#include "orvo/pc/platform/ErrorHelper.h"
#include "tavik/TouchEvent.h"
#include "tavik/TouchPointHistory.h"

#include "Smoke.h"

namespace tavik::smoke {

namespace {

// Group objects put a name and a function into one registry while statics are constructed, before
// main runs. main reads the options, then runs the registered functions in order, or the named
// group alone. Each verdict goes through Check, which prints a line and raises the totals here,
// and the exit status is 0 when no check failed. The totals are plain integers without a lock, so
// checks have to be made from one thread.
int passed = 0;
int failed = 0;
// The checks of the injection group, also counted on their own.
bool countingInjection = false;
int injectionPassed = 0;
int injectionFailed = 0;
// Set by main from the options before a group runs; the groups read it through the accessor.
bool testSensorInstalled = false;
bool testUser32Installed = false;

// The name is kept as a pointer and not copied, so it must outlive the registry, as a string
// literal does.
struct Registered {
    const char* name;
    void (*run)();
};

// The vector is a local static, built at the first call, so a Group in another source file can
// register whatever order the files' statics are constructed in.
std::vector<Registered>& Groups() {
    static std::vector<Registered> groups;
    return groups;
}

} // namespace

void Check(bool ok, const char* what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    // Each line as it comes: a check that hangs or crashes shows the last one done.
    std::fflush(stdout);
    (ok ? passed : failed)++;
    // An injection check counts twice, in the overall totals and in the group's own.
    if (countingInjection)
        (ok ? injectionPassed : injectionFailed)++;
}

void Check(bool ok, const std::string& what) {
    Check(ok, what.c_str());
}

bool TestSensorInstalled() {
    return testSensorInstalled;
}

bool TestUser32Installed() {
    return testUser32Installed;
}

// Status 2 tells a hang from main's 1 for failed checks. ExitProcess does not wait for the stuck
// thread, and the totals are not printed.
void Abandon(const char* what) {
    std::printf("FAIL %s (abandoned: timed out)\n", what);
    std::fflush(stdout);
    ExitProcess(2);
}

Group::Group(const char* name, void (*run)()) {
    Groups().push_back(Registered{name, run});
}

} // namespace tavik::smoke

namespace {

using orvo::pc::tavik::TouchEvent;
using tavik::smoke::Check;

void DllsLoad() {
    for (const wchar_t* name : {L"ORVO.PC.TAVIK.dll", L"ORVO.PC.Log.dll", L"ORVO.PC.CoreUtils.dll",
                                L"ORVO.PC.Platform.dll"}) {
        HMODULE module = LoadLibraryW(name);
        std::string what = "the library's DLL ";
        for (const wchar_t* c = name; *c != L'\0'; ++c)
            what += static_cast<char>(*c);
        Check(module != nullptr, what + " loads by name");
        if (module != nullptr)
            FreeLibrary(module);
    }
}

void TouchEventCopies() {
    // The numbers all differ from each other and from the zeros of `copy`, so a skipped or swapped
    // field shows. The fractions are exact in binary, which makes == sound.
    const TouchEvent source{7, true, 1.5, 0.25, 0.5, 0.125, 0.0625, 1.0, 100, 200, 255};
    TouchEvent copy{};
    // Assigning to an object that already exists exercises operator= and not the copy constructor.
    copy = source;
    Check(copy.id == 7 && copy.touching && copy.timestamp == 1.5 && copy.x == 0.25 &&
              copy.y == 0.5 && copy.width == 0.125 && copy.height == 0.0625 &&
              copy.pressure == 1.0 && copy.rawWidth == 100 && copy.rawHeight == 200 &&
              copy.rawPressure == 255,
          "a TouchEvent copy carries all eleven fields");
}

void History() {
    orvo::pc::tavik::TouchPointHistory history(255);
    Check(history.getId() == 255 && history.isValidated() && history.getInputHistory().empty(),
          "a new history holds its id, is validated and empty");
    history.addTouchEvent(TouchEvent{255, true, 1.0, 0, 0, 0, 0, 0, 0, 0, 0});
    orvo::pc::tavik::TouchPointHistory copy(history);
    copy.addTouchEvent(TouchEvent{255, false, 2.0, 0, 0, 0, 0, 0, 0, 0, 0});
    Check(history.getInputHistory().size() == 1 && copy.getInputHistory().size() == 2,
          "a history's copy is independent");
    history.editInputHistory()->clear();
    Check(history.getInputHistory().empty(), "editInputHistory edits the same samples");
}

void Services() {
    using orvo::pc::log::LogRecord;
    using orvo::pc::log::MarbleLogger;
    std::vector<std::wstring> messages;
    // The sink holds `messages` by reference, so it has to be taken out again before this function
    // returns.
    MarbleLogger::getInstance().SetSink(
        [&](const LogRecord& record) { messages.push_back(record.message); });
    MarbleLogger::getInstance().Trace("f", "g", 1, L"c", L"quiet");
    MarbleLogger::getInstance().Error("f", "g", 1, L"c", L"loud");
    MarbleLogger::getInstance().SetSink(nullptr);
    Check(messages.size() == 1 && messages[0] == L"loud",
          "the logger's sink receives records at or above the threshold");

    const std::wstring text = orvo::pc::platform::ErrorHelper::FormatSystemError(87);
    Check(!text.empty() && text.back() != L'\n' && text.back() != L'\r',
          "the system's error text comes without a line end");
    // The number is looked for in decimal: 0x2FEDCBA9 is 804113321.
    const std::wstring unknown = orvo::pc::platform::ErrorHelper::FormatSystemError(0x2FEDCBA9);
    Check(unknown.find(std::to_wstring(0x2FEDCBA9)) != std::wstring::npos,
          "an unknown error code's text names its number");

    using orvo::pc::common::utilities::PerformanceTimer;
    const double first = PerformanceTimer::GetTimeStamp();
    Sleep(20);
    const double second = PerformanceTimer::GetTimeStamp();
    // The bounds pin the unit: 20 ms would read as 0.02 in seconds and 20000 in microseconds. The
    // lower one leaves room for a sleep that ends slightly early.
    Check(second - first >= 15.0 && second - first < 1000.0,
          "the time stamp counts milliseconds of a monotonic clock");
}

void Foundation() {
    DllsLoad();
    TouchEventCopies();
    History();
    Services();
}

} // namespace

TAVIK_SMOKE_GROUP("foundation", Foundation);

int main(int argc, char** argv) {
    std::string only;
    for (int i = 1; i < argc; ++i) {
        // --group NAME: that group's checks alone.
        if (std::string(argv[i]) == "--group" && i + 1 < argc)
            only = argv[++i];
        if (std::string(argv[i]) == "--test-sensor")
            tavik::smoke::testSensorInstalled = true;
        if (std::string(argv[i]) == "--test-user32")
            tavik::smoke::testUser32Installed = true;
        // Returns at once, with OpenOnce's result as the exit status: no group runs and no totals
        // are printed.
        if (std::string(argv[i]) == "--open-once")
            return tavik::smoke::OpenOnce();
    }
    for (const auto& group : tavik::smoke::Groups()) {
        if (!only.empty() && only != group.name)
            continue;
        std::printf("-- %s\n", group.name);
        tavik::smoke::countingInjection = std::string(group.name) == tavik::smoke::injectionGroup;
        group.run();
    }
    tavik::smoke::countingInjection = false;
    std::printf("wine injection: %d passed, %d failed\n", tavik::smoke::injectionPassed,
                tavik::smoke::injectionFailed);
    std::printf("wine: %d passed, %d failed\n", tavik::smoke::passed, tavik::smoke::failed);
    return tavik::smoke::failed == 0 ? 0 : 1;
}
