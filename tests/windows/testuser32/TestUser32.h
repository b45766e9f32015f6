// What the test user32 and the program that serves it agree on.
//
// The test user32 (TestUser32.cpp) is the system's user32.dll for one program under Wine. Its
// channel is a message-mode named pipe that the program itself serves, named after the program's
// process id (pipePrefix followed by the id in decimal), as the test sensor's pipe is: the test
// user32 opens it when it is loaded. Each message the program writes is one SettingMessage:
// a setting, which the test user32 takes at the start of its next call (so that whatever the
// library sees next already follows it), or the acknowledgement of a record. Each message the
// test user32 writes is one CallRecord (followed by the call's records and the pointers active
// after it) or one ReturnedRecord, and it goes on only once the program has acknowledged it: when
// a call has returned to the library, the program holds its record. Closing the pipe, or no
// program serving it, leaves the test user32 at its defaults with nothing recorded.
#pragma once

#include <cstdint>

#include <tavik_win32/touchinjection/TouchInjectionRules.h>

namespace tavik::testuser32 {

constexpr const wchar_t* pipePrefix = L"\\\\.\\pipe\\tavik-test-user32-";

enum class Setting : uint32_t {
    // The state as the test user32 was loaded: uninitialised, the default desktop at scale 1.0,
    // no script, no call duration, the expiry off; every thread unaware again.
    Reset = 1,
    // A display change: `desktop`, or `value` as the scale.
    Desktop,
    Scale,
    // The next InitializeTouchInjection or, `count` times, InjectTouchInput call that passes the
    // checks answers `result` with `error`.
    ScriptInitialize,
    ScriptInject,
    // Every InjectTouchInput takes `value` ms after its answer (0: none).
    CallDuration,
    // The 100 ms expiry of injected contacts, on the test user32's own clock (`result`: on).
    TimeoutRule,
    // Not a setting: the record last written is stored.
    Acknowledge,
};

struct SettingMessage {
    Setting setting;
    BOOL result;
    DWORD error;
    uint32_t count;
    double value;
    touchinjection::Desktop desktop;
};

enum class Entry : uint32_t { InitializeTouchInjection = 1, InjectTouchInput };

constexpr uint32_t callRecordKind = 1;
constexpr uint32_t returnedRecordKind = 2;

// One call and its answer; followed by `recorded` POINTER_TOUCH_INFO (the call's records, as many
// as fit one message) and `active` touchinjection::ActivePointer (the pointers held after it).
struct CallRecord {
    uint32_t kind;   // callRecordKind
    uint32_t serial; // since the test user32 was loaded
    Entry entry;
    UINT32 maxCount; // InitializeTouchInjection
    DWORD mode;
    UINT32 count; // InjectTouchInput, as passed
    UINT32 recorded;
    BOOL result;
    DWORD error; // ERROR_SUCCESS when accepted
    // The calling thread's DPI awareness context (-1 unaware .. -5), as
    // SetThreadDpiAwarenessContext left it.
    int64_t dpiContext;
    uint32_t active;
    double atMs; // the test user32's clock
};

// An InjectTouchInput call (`serial`) has returned to its caller, its duration spent.
struct ReturnedRecord {
    uint32_t kind; // returnedRecordKind
    uint32_t serial;
};

constexpr uint32_t largestRecord = sizeof(CallRecord) +
                                   MAX_TOUCH_COUNT * sizeof(POINTER_TOUCH_INFO) +
                                   MAX_TOUCH_COUNT * sizeof(touchinjection::ActivePointer);

} // namespace tavik::testuser32
