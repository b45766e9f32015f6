// The serving end of the test user32's channel.
#include "TestUser32Channel.h"

#include <chrono>
#include <cstring>
#include <string>

namespace tavik::testuser32 {

namespace {

// Serves the named pipe on which the test user32 of this same process reports its calls. A reader
// thread accepts a connection, stores each well-formed record in `calls` and acknowledges each
// message, while other threads write settings into the same pipe and copy the stored calls out.
// `lock` guards the connection state and `calls` but is never held during pipe I/O, so a blocked
// write cannot keep the reader from storing a record. The `stop` event ends waits on the pipe from
// either side, and the destructor sets it before joining the reader.
constexpr DWORD pipeBufferBytes = 65536;
constexpr auto waitForCalls = std::chrono::seconds(5);

} // namespace

TestUser32Channel::TestUser32Channel() {
    const std::wstring name = pipePrefix + std::to_wstring(GetCurrentProcessId());
    // Manual-reset, so once set it stays set for each thread that waits on the pipe.
    stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Overlapped, because a setting has to be written while the reader's ReadFile is still pending
    // on the same handle.
    pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                            pipeBufferBytes, pipeBufferBytes, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE && stop != nullptr)
        reader = std::thread([this] { Take(); });
}

TestUser32Channel::~TestUser32Channel() {
    if (reader.joinable()) {
        // The reader uses both handles until it is joined, so they are closed only afterwards.
        SetEvent(stop);
        reader.join();
    }
    if (pipe != INVALID_HANDLE_VALUE)
        CloseHandle(pipe);
    if (stop != nullptr)
        CloseHandle(stop);
}

// `bytes` counts only when this returns true. If the operation and `stop` are both signalled, the
// operation wins, having the lower index.
bool TestUser32Channel::Finished(OVERLAPPED& overlapped, BOOL started, DWORD& bytes) {
    if (!started && GetLastError() != ERROR_IO_PENDING)
        return false;
    const HANDLE either[2] = {overlapped.hEvent, stop};
    if (WaitForMultipleObjects(2, either, FALSE, INFINITE) != WAIT_OBJECT_0) {
        // The channel closes: the operation is cancelled and waited for.
        CancelIoEx(pipe, &overlapped);
        // The OVERLAPPED and the buffer belong to the caller, so the system must be done with them
        // before this returns.
        GetOverlappedResult(pipe, &overlapped, &bytes, TRUE);
        return false;
    }
    return GetOverlappedResult(pipe, &overlapped, &bytes, FALSE) != FALSE;
}

void TestUser32Channel::Take() {
    std::vector<unsigned char> message(largestRecord);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (;;) {
        DWORD bytes = 0;
        ResetEvent(overlapped.hEvent);
        const BOOL started = ConnectNamedPipe(pipe, &overlapped);
        // A test user32 that connected before this call finds the pipe connected already.
        const bool joined = (!started && GetLastError() == ERROR_PIPE_CONNECTED) ||
                            Finished(overlapped, started, bytes);
        if (!joined)
            break;
        {
            std::lock_guard<std::mutex> guard(lock);
            connected = true;
            ++connections;
        }
        changed.notify_all();
        for (;;) {
            ResetEvent(overlapped.hEvent);
            // The buffer holds the largest record, so one read takes one whole message; a longer
            // one fails the read and ends the connection.
            const BOOL read = ReadFile(pipe, message.data(), static_cast<DWORD>(message.size()),
                                       nullptr, &overlapped);
            if (!Finished(overlapped, read, bytes))
                break;
            Received(message.data(), bytes);
            // Stored: the test user32 goes on.
            SettingMessage acknowledgement{};
            acknowledgement.setting = Setting::Acknowledge;
            // Sent even when Received dropped the message, since the test user32 waits for it with
            // its own lock held.
            if (!Write(acknowledgement))
                break;
        }
        // The test user32 was unloaded (or the channel closes): ready for its next load.
        DisconnectNamedPipe(pipe);
        {
            std::lock_guard<std::mutex> guard(lock);
            connected = false;
        }
        changed.notify_all();
        if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0)
            break;
    }
    CloseHandle(overlapped.hEvent);
}

// Each call has its own event and OVERLAPPED, as a setting and an acknowledgement may be written
// at once from two threads.
bool TestUser32Channel::Write(const SettingMessage& message) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    const BOOL started = WriteFile(pipe, &message, sizeof message, nullptr, &overlapped);
    const bool sent = overlapped.hEvent != nullptr && Finished(overlapped, started, written) &&
                      written == sizeof message;
    CloseHandle(overlapped.hEvent);
    return sent;
}

void TestUser32Channel::Received(const unsigned char* message, DWORD size) {
    uint32_t kind = 0;
    if (size < sizeof kind)
        return;
    std::memcpy(&kind, message, sizeof kind);
    std::lock_guard<std::mutex> guard(lock);
    if (kind == returnedRecordKind && size >= sizeof(ReturnedRecord)) {
        ReturnedRecord returned{};
        std::memcpy(&returned, message, sizeof returned);
        // After a Forget there may be no match, and the record changes nothing. Only
        // InjectTouchInput sends one, so an InitializeTouchInjection call keeps `returned` false.
        for (ReportedCall& call : calls)
            if (call.serial == returned.serial)
                call.returned = true;
    } else if (kind == callRecordKind && size >= sizeof(CallRecord)) {
        CallRecord header{};
        std::memcpy(&header, message, sizeof header);
        const size_t records = header.recorded * sizeof(POINTER_TOUCH_INFO);
        const size_t active = header.active * sizeof(touchinjection::ActivePointer);
        // The size must match exactly: with 2 contacts and 1 active pointer, the header plus two
        // POINTER_TOUCH_INFO plus one ActivePointer.
        if (size != sizeof header + records + active)
            return;
        ReportedCall call{header.entry,
                          header.serial,
                          header.maxCount,
                          header.mode,
                          header.count,
                          std::vector<POINTER_TOUCH_INFO>(header.recorded),
                          header.result,
                          header.error,
                          static_cast<LONG_PTR>(header.dpiContext),
                          std::vector<touchinjection::ActivePointer>(header.active),
                          header.atMs,
                          false};
        // An empty vector's data() may be null, which memcpy must not be given.
        if (records != 0)
            std::memcpy(call.records.data(), message + sizeof header, records);
        if (active != 0)
            std::memcpy(call.active.data(), message + sizeof header + records, active);
        calls.push_back(std::move(call));
    }
    changed.notify_all();
}

bool TestUser32Channel::Connected() {
    std::lock_guard<std::mutex> guard(lock);
    return connected;
}

int TestUser32Channel::Connections() {
    std::lock_guard<std::mutex> guard(lock);
    return connections;
}

// True means the message was written, not yet applied. If the connection ends after the check,
// Write fails and this is false.
bool TestUser32Channel::Send(const SettingMessage& message) {
    return Connected() && Write(message);
}

// Settings apply in the order written, so a Reset goes before the settings it should not undo.
// Calls stored here stay until Forget.
bool TestUser32Channel::Reset() {
    SettingMessage message{};
    message.setting = Setting::Reset;
    return Send(message);
}

bool TestUser32Channel::SetDesktop(const touchinjection::Desktop& desktop) {
    SettingMessage message{};
    message.setting = Setting::Desktop;
    message.desktop = desktop;
    return Send(message);
}

bool TestUser32Channel::SetScale(double scale) {
    SettingMessage message{};
    message.setting = Setting::Scale;
    message.value = scale;
    return Send(message);
}

// `error` reaches the caller only when `result` is FALSE; an accepted call is recorded with
// ERROR_SUCCESS.
bool TestUser32Channel::ScriptInitialize(BOOL result, DWORD error) {
    SettingMessage message{};
    message.setting = Setting::ScriptInitialize;
    message.result = result;
    message.error = error;
    return Send(message);
}

// Queues `times` equal answers behind those already scripted: 3 covers three calls, 0 adds none.
bool TestUser32Channel::ScriptInject(BOOL result, DWORD error, uint32_t times) {
    SettingMessage message{};
    message.setting = Setting::ScriptInject;
    message.result = result;
    message.error = error;
    message.count = times;
    return Send(message);
}

// The test user32 rounds to whole milliseconds, 2.6 sleeping 3, and takes a negative value as 0.
bool TestUser32Channel::SetCallDuration(double ms) {
    SettingMessage message{};
    message.setting = Setting::CallDuration;
    message.value = ms;
    return Send(message);
}

bool TestUser32Channel::SetTimeoutRule(bool enabled) {
    SettingMessage message{};
    message.setting = Setting::TimeoutRule;
    message.result = enabled ? TRUE : FALSE;
    return Send(message);
}

ReportedCalls TestUser32Channel::Calls() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
}

// `done` runs with `lock` held, so it must not call this channel's locking methods. After a
// timeout the calls come back all the same, and the caller has to check them.
ReportedCalls TestUser32Channel::CallsOnce(const std::function<bool(const ReportedCalls&)>& done) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, waitForCalls, [&] { return done(calls); });
    return calls;
}

void TestUser32Channel::Forget() {
    std::lock_guard<std::mutex> guard(lock);
    calls.clear();
}

} // namespace tavik::testuser32
