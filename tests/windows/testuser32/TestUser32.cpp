// The test user32: under Wine, the system's user32.dll for the smoke test's programs alone. It
// exports what the library binds from user32 - InitializeTouchInjection, InjectTouchInput,
// GetSystemMetrics, SetThreadDpiAwarenessContext - and nothing else, and answers them with
// Windows' touch-injection contract from the same rules as the simulated machine's user32
// (tavik_win32/touchinjection/TouchInjectionRules.h), on a real clock. What it is set to and what
// it records go over the channel of TestUser32.h.
//
// Test-only: built beside the smoke test, installed only into a throwaway Wine prefix's system
// directory, never with the library.
#include <tavik_win32.h>

#include "TestUser32.h"

namespace {

namespace rules = tavik::touchinjection;
using rules::Answer;
using tavik::testuser32::CallRecord;
using tavik::testuser32::Entry;
using tavik::testuser32::ReturnedRecord;
using tavik::testuser32::Setting;
using tavik::testuser32::SettingMessage;

constexpr LONG_PTR unawareContext = -1;

// Scripted answers, in order, kept in a ring of fixed size (a test scripts far fewer).
class ScriptedAnswers : public rules::Script {
public:
    bool Next(Answer& answer) override {
        if (count == 0)
            return false;
        answer = answers[first];
        first = (first + 1) % capacity;
        --count;
        return true;
    }
    void Add(const Answer& answer, uint32_t times) {
        for (; times > 0 && count < capacity; --times)
            answers[(first + count++) % capacity] = answer;
    }
    void Clear() { first = count = 0; }

private:
    static constexpr size_t capacity = 4096;
    Answer answers[capacity];
    size_t first = 0;
    size_t count = 0;
};

// Everything, guarded by `lock` except where said.
struct State {
    SRWLOCK lock = SRWLOCK_INIT;
    HANDLE channel = INVALID_HANDLE_VALUE;
    // Set at load: the slot of each thread's awareness, the clock's frequency and start.
    DWORD awarenessSlot = TLS_OUT_OF_INDEXES;
    LARGE_INTEGER frequency{};
    LARGE_INTEGER start{};
    // Bumped by Reset, so that an awareness set before it no longer counts.
    uintptr_t generation = 1;
    rules::TouchInjectionRules facility;
    ScriptedAnswers initializeScript;
    ScriptedAnswers injectScript;
    double callDurationMs = 0.0;
    uint32_t serial = 0;
    unsigned char record[tavik::testuser32::largestRecord];
};

State state;

class Locked {
public:
    Locked() { AcquireSRWLockExclusive(&state.lock); }
    ~Locked() { ReleaseSRWLockExclusive(&state.lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

double NowMs() {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - state.start.QuadPart) * 1000.0 /
           static_cast<double>(state.frequency.QuadPart);
}

void Disconnect() {
    if (state.channel != INVALID_HANDLE_VALUE)
        CloseHandle(state.channel);
    state.channel = INVALID_HANDLE_VALUE;
}

void Connect() {
    wchar_t name[64] = {};
    size_t length = 0;
    for (const wchar_t* c = tavik::testuser32::pipePrefix; *c != L'\0'; ++c)
        name[length++] = *c;
    wchar_t digits[16] = {};
    size_t count = 0;
    for (DWORD id = GetCurrentProcessId(); id != 0 || count == 0; id /= 10)
        digits[count++] = static_cast<wchar_t>(L'0' + id % 10);
    while (count > 0)
        name[length++] = digits[--count];
    state.channel =
        CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (state.channel != INVALID_HANDLE_VALUE &&
        !SetNamedPipeHandleState(state.channel, &mode, nullptr, nullptr))
        Disconnect();
}

bool ReadSetting(SettingMessage& message) {
    DWORD read = 0;
    if (ReadFile(state.channel, &message, sizeof message, &read, nullptr) && read == sizeof message)
        return true;
    Disconnect();
    return false;
}

void Apply(const SettingMessage& message) {
    switch (message.setting) {
    case Setting::Reset:
        state.facility.Reset();
        state.initializeScript.Clear();
        state.injectScript.Clear();
        state.callDurationMs = 0.0;
        ++state.generation;
        break;
    case Setting::Desktop:
        state.facility.SetDesktop(message.desktop);
        break;
    case Setting::Scale:
        state.facility.SetScale(message.value);
        break;
    case Setting::ScriptInitialize:
        state.initializeScript.Add(Answer{message.result, message.error}, 1);
        break;
    case Setting::ScriptInject:
        state.injectScript.Add(Answer{message.result, message.error}, message.count);
        break;
    case Setting::CallDuration:
        state.callDurationMs = message.value > 0.0 ? message.value : 0.0;
        break;
    case Setting::TimeoutRule:
        state.facility.SetTimeoutRule(message.result != FALSE);
        break;
    case Setting::Acknowledge:
        break;
    }
}

// The settings written before this call, in order.
void TakeSettings() {
    while (state.channel != INVALID_HANDLE_VALUE) {
        DWORD available = 0;
        if (!PeekNamedPipe(state.channel, nullptr, 0, nullptr, &available, nullptr)) {
            Disconnect();
            return;
        }
        if (available == 0)
            return;
        SettingMessage message{};
        if (!ReadSetting(message))
            return;
        Apply(message);
    }
}

// Writes a record and waits until the program has stored it, taking the settings that come
// before its acknowledgement.
void Send(const void* record, DWORD size) {
    DWORD written = 0;
    if (state.channel == INVALID_HANDLE_VALUE)
        return;
    if (!WriteFile(state.channel, record, size, &written, nullptr) || written != size) {
        Disconnect();
        return;
    }
    SettingMessage message{};
    while (ReadSetting(message) && message.setting != Setting::Acknowledge)
        Apply(message);
}

// The calling thread's context: what it set since the last Reset, else unaware, as for a
// program without a manifest. Kept in its slot as the generation above the context's magnitude.
LONG_PTR ThreadContext() {
    const uintptr_t value = reinterpret_cast<uintptr_t>(TlsGetValue(state.awarenessSlot));
    if (value == 0 || value >> 4 != state.generation)
        return unawareContext;
    return -static_cast<LONG_PTR>(value & 0xF);
}

// Sends the record of a call that has just been answered; returns its serial.
uint32_t Record(Entry entry, UINT32 maxCount, DWORD mode, UINT32 count,
                const POINTER_TOUCH_INFO* contacts, const Answer& answer, double atMs) {
    CallRecord header{};
    header.kind = tavik::testuser32::callRecordKind;
    header.serial = ++state.serial;
    header.entry = entry;
    header.maxCount = maxCount;
    header.mode = mode;
    header.count = count;
    header.recorded = contacts == nullptr ? 0 : (count < MAX_TOUCH_COUNT ? count : MAX_TOUCH_COUNT);
    header.result = answer.result;
    header.error = answer.result ? ERROR_SUCCESS : answer.error;
    header.dpiContext = ThreadContext();
    header.active = static_cast<uint32_t>(state.facility.ActiveCount());
    header.atMs = atMs;
    unsigned char* at = state.record;
    const auto put = [&at](const void* from, size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(from);
        for (size_t i = 0; i < size; ++i)
            *at++ = bytes[i];
    };
    put(&header, sizeof header);
    put(contacts, header.recorded * sizeof(POINTER_TOUCH_INFO));
    for (size_t i = 0; i < state.facility.ActiveCount(); ++i)
        put(&state.facility.Active(i), sizeof(rules::ActivePointer));
    Send(state.record, static_cast<DWORD>(at - state.record));
    return header.serial;
}

BOOL Answered(const Answer& answer) {
    if (!answer.result)
        SetLastError(answer.error);
    return answer.result;
}

} // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(module);
        state.awarenessSlot = TlsAlloc();
        QueryPerformanceFrequency(&state.frequency);
        QueryPerformanceCounter(&state.start);
        if (state.awarenessSlot == TLS_OUT_OF_INDEXES)
            return FALSE;
        Connect();
    } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        // Unloaded (not the process ending): the channel and the slot go with the module.
        Disconnect();
        TlsFree(state.awarenessSlot);
    }
    return TRUE;
}

BOOL WINAPI InitializeTouchInjection(UINT32 maxCount, DWORD dwMode) {
    Answer answer{};
    {
        const Locked locked;
        TakeSettings();
        const double now = NowMs();
        answer = state.facility.Initialize(maxCount, dwMode, state.initializeScript);
        Record(Entry::InitializeTouchInjection, maxCount, dwMode, 0, nullptr, answer, now);
    }
    return Answered(answer);
}

BOOL WINAPI InjectTouchInput(UINT32 count, const POINTER_TOUCH_INFO* contacts) {
    Answer answer{};
    uint32_t serial = 0;
    double durationMs = 0.0;
    {
        const Locked locked;
        TakeSettings();
        const double now = NowMs();
        answer =
            state.facility.Inject(count, contacts, now, true,
                                  rules::ReadsScaledMetrics(ThreadContext()), state.injectScript);
        serial = Record(Entry::InjectTouchInput, 0, 0, count, contacts, answer, now);
        durationMs = state.callDurationMs;
    }
    // A slow system: the call is answered and recorded, and takes its time with no lock held.
    if (durationMs > 0.0)
        Sleep(static_cast<DWORD>(durationMs + 0.5));
    {
        const Locked locked;
        const ReturnedRecord returned{tavik::testuser32::returnedRecordKind, serial};
        Send(&returned, sizeof returned);
    }
    return Answered(answer);
}

int WINAPI GetSystemMetrics(int nIndex) {
    const Locked locked;
    TakeSettings();
    // Windows: a DPI-unaware thread reads metrics scaled to 96 DPI.
    return state.facility.Metric(nIndex, rules::ReadsScaledMetrics(ThreadContext()));
}

DPI_AWARENESS_CONTEXT WINAPI SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT dpiContext) {
    const Locked locked;
    const LONG_PTR wanted = reinterpret_cast<LONG_PTR>(dpiContext);
    // Windows: a context it does not know leaves the thread as it was and returns NULL.
    if (!rules::KnownDpiContext(wanted))
        return nullptr;
    const LONG_PTR previous = ThreadContext();
    TlsSetValue(state.awarenessSlot,
                reinterpret_cast<LPVOID>(state.generation << 4 | static_cast<uintptr_t>(-wanted)));
    return reinterpret_cast<DPI_AWARENESS_CONTEXT>(previous);
}

} // extern "C"
