// The serving end of the test user32's channel (TestUser32.h), for a program whose user32 is the
// test one: the settings it writes and the calls the test user32 reports.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <tavik_win32.h>

#include "TestUser32.h"

namespace tavik::testuser32 {

// One call the test user32 answered, with the pointers it held after it.
struct ReportedCall {
    Entry entry;
    uint32_t serial;
    UINT32 maxCount;
    DWORD mode;
    UINT32 count;
    std::vector<POINTER_TOUCH_INFO> records;
    BOOL result;
    DWORD error;
    LONG_PTR dpiContext;
    std::vector<touchinjection::ActivePointer> active;
    double atMs;
    bool returned; // to its caller, its duration spent
};

using ReportedCalls = std::vector<ReportedCall>;

// Serves the pipe of this process from construction (before the test user32 is loaded) to
// destruction; a thread takes what the test user32 writes and acknowledges each record once it
// is stored, so that a call that has returned to the library is among Calls(). A test user32
// loaded again after its last unload connects again.
class TestUser32Channel {
public:
    TestUser32Channel();
    ~TestUser32Channel();
    TestUser32Channel(const TestUser32Channel&) = delete;
    TestUser32Channel& operator=(const TestUser32Channel&) = delete;

    bool Serving() const { return pipe != INVALID_HANDLE_VALUE; }
    // Whether a test user32 is connected now, and how many connections there were.
    bool Connected();
    int Connections();

    // Settings, taken by the test user32 at its next call; false when none is connected.
    bool Reset();
    bool SetDesktop(const touchinjection::Desktop& desktop);
    bool SetScale(double scale);
    bool ScriptInitialize(BOOL result, DWORD error);
    bool ScriptInject(BOOL result, DWORD error, uint32_t times = 1);
    bool SetCallDuration(double ms);
    bool SetTimeoutRule(bool enabled);

    // The calls reported since the last Forget, in order.
    ReportedCalls Calls();
    // The same, once `done` holds for them or 5 s have passed (a guard against a call that never
    // comes, not a timing).
    ReportedCalls CallsOnce(const std::function<bool(const ReportedCalls&)>& done);
    void Forget();

private:
    bool Send(const SettingMessage& message);
    bool Write(const SettingMessage& message);
    // Waits for an overlapped operation on the pipe; false when it failed or the channel closes.
    bool Finished(OVERLAPPED& overlapped, BOOL started, DWORD& bytes);
    void Take();
    void Received(const unsigned char* message, DWORD size);

    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE stop = nullptr; // set when the channel closes
    std::thread reader;
    // Guards what follows.
    std::mutex lock;
    std::condition_variable changed;
    bool connected = false;
    int connections = 0;
    ReportedCalls calls;
};

} // namespace tavik::testuser32
