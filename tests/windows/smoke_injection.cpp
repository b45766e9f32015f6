// The injection half of the real DLL on the real system. Under ./tavik test (--test-user32) the
// system's user32.dll is, for this program alone, the test user32 (testuser32/), which holds
// Windows' touch-injection contract from the rules the simulated machine holds too and records
// every call over its channel: the unmodified library then runs its pool deliveries, pool timers,
// module references, locks and run-time binding against it. Without it (on Windows, or Wine's
// own user32, which has no touch injection) the factory must be ready or fail quietly.
// Everywhere a default-constructed injector refuses every operation.
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tavik_win32.h>

#include "orvo/pc/log/MarbleLogger.h"
#include "tavik/TouchInjectorWin8.h"

#include "LoadHost.h"
#include "Paths.h"
#include "Smoke.h"
#include "StagedHost.h"
#include "TestUser32Channel.h"

// The README's injection sample (docs/samples/InjectionSample.cpp), built into this program.
int InjectionSampleMain();

namespace {

using orvo::pc::log::LogLevel;
using orvo::pc::log::LogRecord;
using orvo::pc::log::MarbleLogger;
using orvo::pc::tavik::ITouchInjector;
using orvo::pc::tavik::TouchInjectorWin8;
using tavik::smoke::Check;
using tavik::testuser32::Entry;
using tavik::testuser32::ReportedCall;
using tavik::testuser32::ReportedCalls;
using tavik::testuser32::TestUser32Channel;

// Each case drives a TouchInjectorWin8 as a host would and then judges it from outside. Against
// the test user32, a Case resets the channel and makes an injector, frames go through Step, which
// waits for delivery, and the recorded calls are read back and compared. Otherwise Factory judges
// the real user32 by what the factory returns and logs. Capture collects log records through the
// one process-wide logger sink. The first case against the test user32 must find user32 not yet
// loaded, so the order in AgainstTheTestUser32 matters.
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
    // The old threshold is saved in the initializer list, before the body lowers it to Trace, so
    // the destructor can put it back.
    Capture() : previous(MarbleLogger::getInstance().GetThreshold()) {
        MarbleLogger::getInstance().SetThreshold(LogLevel::Trace);
        MarbleLogger::getInstance().SetSink([this](const LogRecord& r) {
            // Records may arrive on a pool thread while the test reads them, so both sides take
            // the lock.
            std::lock_guard<std::mutex> guard(lock);
            records.push_back(Captured{r.level, r.file, r.function, r.line, r.message});
        });
    }
    ~Capture() {
        // The sink goes first, because it points at this object. It is set to none and not to an
        // earlier sink, so two Captures must not overlap.
        MarbleLogger::getInstance().SetSink(nullptr);
        MarbleLogger::getInstance().SetThreshold(previous);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Returns a copy made under the lock, so the caller can walk it while more records arrive.
    std::vector<Captured> Records() {
        std::lock_guard<std::mutex> guard(lock);
        return records;
    }

private:
    std::mutex lock;
    std::vector<Captured> records;
    LogLevel previous;
};

// --- Without the test user32 ---

void Factory() {
    HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    Check(user32 != nullptr, "user32 loads from the system directory");
    // Both entry points must be there: a user32 with one of them counts as having no touch
    // injection.
    const bool hasInjection = user32 != nullptr &&
                              GetProcAddress(user32, "InitializeTouchInjection") != nullptr &&
                              GetProcAddress(user32, "InjectTouchInput") != nullptr;
    if (user32 != nullptr)
        FreeLibrary(user32);

    // Starts before the factory is called, so that whatever the factory logs is seen.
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

// The refused contact calls, the clear and the Release must log nothing, because a single record
// is expected in the end and it is inject_touches' own.
void DefaultConstructed() {
    Capture capture;
    {
        // The inner scope destroys the injector before the records are read, so a line logged by
        // its destructor would count as well.
        TouchInjectorWin8 injector;
        Check(!injector.add_touch(1, 10, 10, false) && !injector.update_touch(1, 1, 1, false) &&
                  !injector.update_touch_abs(1, 5, 5, true) && !injector.remove_touch(1),
              "a default-constructed injector refuses contacts");
        Check(!injector.inject_touches(), "a default-constructed injector refuses to inject");
        Check(!injector.clear_touches(), "a default-constructed injector refuses to clear");
        Check(injector.Release(), "a default-constructed injector releases");
    }
    const std::vector<Captured> records = capture.Records();
    // File, function and line are compared exactly; a change to that log call in the library has
    // to be followed here.
    Check(records.size() == 1 && records[0].level == LogLevel::Error &&
              records[0].file == "TouchInjectorWin8" &&
              records[0].function == "orvo::pc::tavik::TouchInjectorWin8::inject_touches" &&
              records[0].line == 130 &&
              records[0].message == L"Inject: failed as TouchInjectorWin8 is NOT initialized",
          "its refused injection logs exactly one error line");
}

// --- Against the test user32 ---

constexpr POINTER_FLAGS down = POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT | POINTER_FLAG_DOWN;
constexpr POINTER_FLAGS move = POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT | POINTER_FLAG_UPDATE;
// A lift carries neither INRANGE nor INCONTACT. Flags are compared as whole values below, so an
// extra bit makes a record a different one.
constexpr POINTER_FLAGS up = POINTER_FLAG_UP;
// The value of DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 in the Windows headers, as an integer to
// compare with the context reported for a call.
constexpr LONG_PTR perMonitorAwareV2 = -4;

// One record of one pointer that the test user32 accepted.
struct Seen {
    POINTER_FLAGS flags;
    LONG x;
    LONG y;
    bool operator==(const Seen& other) const {
        return flags == other.flags && x == other.x && y == other.y;
    }
};

// Collects one pointer's records in the order of the calls, leaving out refused calls. One call
// may carry several pointers, so every record of it is looked at.
std::vector<Seen> AcceptedOf(const ReportedCalls& calls, UINT32 id) {
    std::vector<Seen> seen;
    for (const ReportedCall& call : calls)
        if (call.entry == Entry::InjectTouchInput && call.result)
            for (const POINTER_TOUCH_INFO& record : call.records)
                if (record.pointerInfo.pointerId == id)
                    seen.push_back(Seen{record.pointerInfo.pointerFlags,
                                        record.pointerInfo.ptPixelLocation.x,
                                        record.pointerInfo.ptPixelLocation.y});
    return seen;
}

// Matches the whole flag value: a record that has the DOWN bit together with other bits than
// `down` is not counted.
size_t Count(const std::vector<Seen>& seen, POINTER_FLAGS flags) {
    size_t n = 0;
    for (const Seen& s : seen)
        n += s.flags == flags ? 1 : 0;
    return n;
}

// InjectTouchInput calls refused, with `error` (0: with any).
size_t Refused(const ReportedCalls& calls, DWORD error = 0) {
    size_t n = 0;
    for (const ReportedCall& call : calls)
        n += call.entry == Entry::InjectTouchInput && !call.result &&
                     (error == 0 || call.error == error)
                 ? 1
                 : 0;
    return n;
}

// Whether the test user32 held no pointer after its last injection call.
bool NothingActive(const ReportedCalls& calls) {
    // Searches from the newest call back, since calls to other entry points may follow the last
    // injection.
    for (auto call = calls.rbegin(); call != calls.rend(); ++call)
        if (call->entry == Entry::InjectTouchInput)
            return call->active.empty();
    // With no injection call on record the answer is false, so a case in which nothing was
    // delivered cannot pass by it.
    return false;
}

// A touch went down and ended: its pointer's records hold `downs` touch-downs and end in a lift.
bool Touched(const std::vector<Seen>& seen, size_t downs) {
    // For example down, move, up passes with `downs` 1, and down, up, down, up passes with 2. A
    // sequence that ends in a move fails, whatever came before.
    return Count(seen, down) == downs && !seen.empty() && seen.back().flags == up;
}

// The counters belong to the concrete class and not to the interface. The pointer must not be
// empty, and a different implementation would make the cast throw std::bad_cast.
const TouchInjectorWin8& Counts(const std::shared_ptr<ITouchInjector>& injector) {
    return dynamic_cast<const TouchInjectorWin8&>(*injector);
}

// Polls every millisecond for up to 5 s (a guard against a step that never comes, not a timing).
template <typename Done> bool Eventually(Done done) {
    for (int look = 0; look < 5000; ++look) {
        if (done())
            return true;
        Sleep(1);
    }
    // One more look after the last sleep, so that a step finished during it still counts.
    return done();
}

// Every frame handed over has been accepted or given up.
bool Settled(const std::shared_ptr<ITouchInjector>& injector) {
    const TouchInjectorWin8& counts = Counts(injector);
    return Eventually([&] {
        // Five handed over with four accepted and one dropped is settled; with four and none it is
        // polled again. The counters are read one by one while deliveries go on, so a mismatch
        // means another look and not a failure.
        const uint64_t handedOver = counts.FramesHandedOver();
        return counts.FramesAccepted() + counts.FramesDropped() == handedOver;
    });
}

// One case: the test user32 as just loaded (with `set` applied), its record forgotten, and an
// injector of its own.
class Case {
public:
    template <typename Set> Case(TestUser32Channel& user32, Set set) : channel(user32) {
        // The order matters: Reset clears what the case before left, `set` then applies this
        // case's settings, and Forget drops the calls recorded so far. The factory comes last, so
        // that the record starts with this injector.
        ready = channel.Reset();
        set(channel);
        channel.Forget();
        injector = TouchInjectorWin8::InitializeWin8TouchInjector();
        // Keeps the result of Reset too: a working injector on a channel that could not be reset
        // is not ready.
        ready = ready && injector != nullptr;
    }
    explicit Case(TestUser32Channel& user32) : Case(user32, [](TestUser32Channel&) {}) {}
    // Runs also where the case has already called Release itself, so Release must bear a second
    // call.
    ~Case() {
        if (injector)
            injector->Release();
    }
    Case(const Case&) = delete;
    Case& operator=(const Case&) = delete;

    bool Ready() const { return ready; }
    ITouchInjector& Injector() { return *injector; }
    const TouchInjectorWin8& Counted() const { return Counts(injector); }
    // A frame of the host's, delivered.
    template <typename Host> bool Step(Host host) {
        // What the host's calls return is not looked at; the recorded calls decide. Waiting for
        // the frame to settle means that a refusal or setting given to the channel afterwards
        // meets the next frame and not this one. Needs an injector, so callers ask Ready first.
        host(*injector);
        return injector->inject_touches() && Settled(injector);
    }
    bool Release() { return injector->Release(); }
    ReportedCalls Calls() { return channel.Calls(); }

    TestUser32Channel& channel;
    std::shared_ptr<ITouchInjector> injector;

private:
    bool ready = false;
};

// For check names and messages only: a character outside ASCII becomes '?', so the text cannot be
// turned back into a path.
std::string Narrow(const std::wstring& text) {
    std::string narrow;
    for (const wchar_t c : text)
        narrow += c < 0x80 ? static_cast<char>(c) : '?';
    return narrow;
}

// The image directory `entry` of a loaded module, or null.
const unsigned char* Directory(HMODULE module, int entry, DWORD& size) {
    // A module handle is the address its image is mapped at. The offsets in the headers are
    // relative to it, so adding the base gives usable pointers; this holds for a loaded module,
    // not for a file read into memory.
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[entry];
    size = directory.Size;
    // A directory the image does not have is marked by address 0, which would otherwise point at
    // the module's own header.
    return directory.VirtualAddress == 0 ? nullptr : base + directory.VirtualAddress;
}

// The modules a loaded module imports, delay-loaded ones included.
std::vector<std::string> Imports(HMODULE module) {
    std::vector<std::string> names;
    const auto* base = reinterpret_cast<const char*>(module);
    DWORD size = 0;
    // The table has no count: it ends at a descriptor whose name offset is 0.
    if (const unsigned char* at = Directory(module, IMAGE_DIRECTORY_ENTRY_IMPORT, size))
        for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(at); d->Name != 0; ++d)
            names.emplace_back(base + d->Name);
    // Delay-loaded modules stand in a table of their own and are missing from the ordinary one, so
    // a look at that alone would overlook a delayed user32.
    if (const unsigned char* at = Directory(module, IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT, size))
        for (auto* d = reinterpret_cast<const IMAGE_DELAYLOAD_DESCRIPTOR*>(at); d->DllNameRVA != 0;
             ++d)
            names.emplace_back(base + d->DllNameRVA);
    return names;
}

// The names a loaded module exports.
std::vector<std::string> Exports(HMODULE module) {
    std::vector<std::string> names;
    const auto* base = reinterpret_cast<const char*>(module);
    DWORD size = 0;
    const unsigned char* at = Directory(module, IMAGE_DIRECTORY_ENTRY_EXPORT, size);
    if (at == nullptr)
        return names;
    const auto* directory = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(at);
    // Lists the exports that have names; one exported by ordinal alone does not appear. The PE
    // format keeps this table sorted, so the result is in ascending order.
    const auto* rvas = reinterpret_cast<const DWORD*>(base + directory->AddressOfNames);
    for (DWORD i = 0; i < directory->NumberOfNames; ++i)
        names.emplace_back(base + rvas[i]);
    return names;
}

bool NamedUser32(const std::string& name) {
    // Ignores case, because import tables spell the name in different ways, such as USER32.dll.
    // The widening copies char by char, which is enough for an ASCII name.
    return CompareStringOrdinal(std::wstring(name.begin(), name.end()).c_str(), -1, L"user32.dll",
                                -1, TRUE) == CSTR_EQUAL;
}

// The path comes without a closing backslash, so callers put one before the file name.
std::wstring SystemDirectory() {
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    return system;
}

// Nothing of this program imports user32, so that it is first loaded where the library binds it;
// the factory takes the system directory's, the test user32, which exports only what the
// library binds. Returns the module, with a reference of this program's, for the other cases.
HMODULE BindsTheSystemsUser32(TestUser32Channel& channel) {
    bool importsUser32 = false;
    std::string importers;
    // The null name stands for the program itself, as GetModuleHandleW takes it. A library that is
    // not loaded gives a null handle and is treated as importing nothing.
    for (const wchar_t* name :
         {static_cast<const wchar_t*>(nullptr), L"ORVO.PC.TAVIK.dll", L"ORVO.PC.Log.dll",
          L"ORVO.PC.CoreUtils.dll", L"ORVO.PC.Platform.dll"}) {
        const HMODULE module = GetModuleHandleW(name);
        for (const std::string& imported :
             module != nullptr ? Imports(module) : std::vector<std::string>{})
            if (NamedUser32(imported)) {
                importsUser32 = true;
                importers += " " + Narrow(name != nullptr ? name : L"tavik_smoke.exe");
            }
    }
    // Has to be checked before the factory is called, which is what loads user32. The importers
    // are put into the message so that a failure names the module to look at.
    Check(!importsUser32 && GetModuleHandleW(L"user32.dll") == nullptr,
          "neither the program nor the library imports user32" +
              (importsUser32 ? " [imported by" + importers + "]" : std::string()) +
              ", and none is loaded before the injector binds it");

    std::shared_ptr<ITouchInjector> injector = TouchInjectorWin8::InitializeWin8TouchInjector();
    HMODULE user32 = nullptr;
    // Flags 0 add a reference, so user32 stays loaded after the injector is released and its
    // address stays good for later cases. The caller gives the reference back.
    GetModuleHandleExW(0, L"user32.dll", &user32);
    const std::wstring program = tavik::smoke::Directory(tavik::smoke::ModulePath(nullptr));
    const std::wstring path = user32 != nullptr ? tavik::smoke::ModulePath(user32) : L"";
    const std::vector<std::string> exported =
        user32 != nullptr ? Exports(user32) : std::vector<std::string>{};
    // In ascending order, as Exports returns them. The lists are compared whole, so one export
    // more or less fails the check.
    const std::vector<std::string> bound = {"GetSystemMetrics", "InitializeTouchInjection",
                                            "InjectTouchInput", "SetThreadDpiAwarenessContext"};
    // The file beside the program must exist, or finding the system directory's path would not
    // show that it was preferred to that copy.
    Check(injector != nullptr &&
              GetFileAttributesW((program + L"\\user32.dll").c_str()) != INVALID_FILE_ATTRIBUTES &&
              tavik::smoke::SamePath(path, SystemDirectory() + L"\\user32.dll") &&
              exported == bound && channel.Connections() == 1,
          "the factory binds the system directory's user32 (not the copy beside the program): "
          "the test user32, exporting only what the library binds [" +
              Narrow(path) + "]");
    const ReportedCalls calls = channel.Calls();
    Check(!calls.empty() && calls[0].entry == Entry::InitializeTouchInjection &&
              calls[0].maxCount == 20 && calls[0].mode == TOUCH_FEEDBACK_DEFAULT && calls[0].result,
          "InitializeTouchInjection(20, TOUCH_FEEDBACK_DEFAULT) reaches it and is accepted");
    if (injector)
        injector->Release();
    return user32;
}

// The override names the smoke test's programs alone: the same load host, copied under a name of
// its own, gets Wine's user32 from the system directory, and under its own name the test one.
void OnlyTheNamedProgramsGetIt() {
    using namespace tavik::loadhost;
    // The two staged hosts differ in the program's name: the first keeps its own, the second is
    // given one that the override does not list.
    const tavik::smoke::StagedHost named(L"user32-named");
    const tavik::smoke::StagedHost other(L"user32-other", L"tavik_other_host.exe");
    DWORD namedSeen = 0;
    DWORD otherSeen = 0;
    const bool ran = named.Copied() && other.Copied() &&
                     tavik::smoke::RunToEnd(named.Host(), systemUser32Mode, namedSeen) &&
                     tavik::smoke::RunToEnd(other.Host(), systemUser32Mode, otherSeen);
    char status[48];
    std::snprintf(status, sizeof status, " [exit 0x%lx and 0x%lx]",
                  static_cast<unsigned long>(namedSeen), static_cast<unsigned long>(otherSeen));
    // The named host must report 3, which is systemUser32Loaded (1) with testUser32 (2), and the
    // other exactly 1. A 0 from either means that user32 did not load there.
    Check(ran && namedSeen == (systemUser32Loaded | testUser32) && otherSeen == systemUser32Loaded,
          std::string("only the programs named in the override get the test user32: the load host "
                      "copied as another program gets Wine's own from the system directory") +
              status);
}

void ReadmeSample(TestUser32Channel& channel) {
    // The sample is called as a program and takes no injector, so no Case is made and the channel
    // is reset by hand.
    channel.Reset();
    channel.Forget();
    const int status = InjectionSampleMain();
    const ReportedCalls calls = channel.Calls();
    // The lift is expected at (420, 310), where the move ended, and not at the touch-down's (400,
    // 300).
    Check(status == 0 && Refused(calls) == 0 &&
              AcceptedOf(calls, 0) ==
                  (std::vector<Seen>{{down, 400, 300}, {move, 420, 310}, {up, 420, 310}}),
          "the README's injection sample: the touch, the move and the lift reach the test user32 "
          "in order, each accepted");
    Check(status == 0 && NothingActive(calls),
          "the README's injection sample: Release returns and nothing is left active");
}

void Falters(TestUser32Channel& channel) {
    {
        // Holds the log lines that the scripted refusals may cause. Declared before the Case, it
        // is destroyed after it and so covers the Case's own Release too.
        Capture quiet;
        Case c(channel);
        const bool touched =
            c.Ready() && c.Step([](ITouchInjector& i) { i.add_touch(1, 100, 100, false); });
        // Set after the touch-down has settled, so that the eight refusals fall on the frame
        // Release sends to lift the contact.
        channel.ScriptInject(FALSE, ERROR_NOT_READY, 8);
        const bool released = c.Release();
        const ReportedCalls calls = c.Calls();
        // All eight refusals must be on record, which shows that the frame was tried again each
        // time, and the dropped count of 0 shows that it was not given up.
        Check(touched && released && Refused(calls, ERROR_NOT_READY) == 8 &&
                  Touched(AcceptedOf(calls, 1), 1) && NothingActive(calls) &&
                  c.Counted().FramesDropped() == 0,
              "Release while its closing frame meets a storm of 8 ERROR_NOT_READY: the lift gets "
              "through, nothing is left active, no frame dropped");
    }
    {
        Case c(channel);
        const bool stepped = c.Ready() &&
                             c.Step([](ITouchInjector& i) { i.add_touch(1, 100, 100, false); }) &&
                             c.Step([](ITouchInjector& i) {
                                 // Both changes are made before a single inject_touches. Three
                                 // records are expected from the two frames, because a lift alone
                                 // would lose the move to (300, 300).
                                 i.update_touch_abs(1, 300, 300, false);
                                 i.remove_touch(1);
                             });
        c.Release();
        const ReportedCalls calls = c.Calls();
        Check(stepped && Refused(calls) == 0 &&
                  AcceptedOf(calls, 1) ==
                      (std::vector<Seen>{{down, 100, 100}, {move, 300, 300}, {up, 300, 300}}),
              "a move and a lift in one frame: the move, then the lift where it moved to");
    }
    {
        Capture quiet;
        Case c(channel);
        bool stepped =
            c.Ready() && c.Step([](ITouchInjector& i) { i.add_touch(1, 100, 100, false); });
        channel.ScriptInject(FALSE, ERROR_NOT_READY, 8);
        // Calls inject_touches directly and not through Step, which would wait until the lift had
        // been delivered. The next touch is meant to come while the lift may still be held back.
        stepped = stepped && c.Injector().remove_touch(1) && c.Injector().inject_touches();
        Sleep(16);
        stepped = stepped && c.Step([](ITouchInjector& i) { i.add_touch(1, 100, 100, false); });
        c.Release();
        const ReportedCalls calls = c.Calls();
        const std::vector<Seen> seen = AcceptedOf(calls, 1);
        // Two touch-downs are required: had the second touch replaced the waiting lift, the record
        // would show one contact that went on.
        Check(stepped && Touched(seen, 2) && Refused(calls, ERROR_NOT_READY) == 8 &&
                  NothingActive(calls) && c.Counted().FramesDropped() == 0,
              "a lift held back by a not-ready storm, the same id touching again 16 ms later: "
              "down, up, down, up");
    }
}

void RestartAndDisplayChange(TestUser32Channel& channel) {
    {
        Capture quiet;
        Case c(channel);
        bool stepped =
            c.Ready() && c.Step([](ITouchInjector& i) { i.add_touch(1, 100, 100, false); });
        channel.ScriptInject(FALSE, ERROR_TIMEOUT);
        stepped = stepped && c.Step([](ITouchInjector& i) { i.update_touch(1, 5, 0, false); });
        c.Release();
        const ReportedCalls calls = c.Calls();
        // The number of calls stands for "not found". The loop stops at the first timeout, and
        // without one the bounds test below fails, so no element past the end is read.
        size_t timeoutAt = calls.size();
        for (size_t i = 0; i < calls.size() && timeoutAt == calls.size(); ++i)
            if (calls[i].entry == Entry::InjectTouchInput && calls[i].error == ERROR_TIMEOUT)
                timeoutAt = i;
        // The new InitializeTouchInjection must be the very next call after the timeout, with
        // nothing sent in between.
        const bool restarted = timeoutAt + 1 < calls.size() &&
                               calls[timeoutAt + 1].entry == Entry::InitializeTouchInjection &&
                               calls[timeoutAt + 1].maxCount == 20 && calls[timeoutAt + 1].result;
        // The contact was at x = 100 and update_touch moved it by 5, so it comes down again at
        // 105. It must be a fresh down and not a move, since the restart leaves the system without
        // the contact.
        Check(stepped && restarted && c.Counted().Restarts() == 1 &&
                  AcceptedOf(calls, 1) ==
                      (std::vector<Seen>{{down, 100, 100}, {down, 105, 100}, {up, 105, 100}}) &&
                  NothingActive(calls),
              "a scripted ERROR_TIMEOUT: InitializeTouchInjection(20, 1) again, the contact down "
              "afresh where it moved, then lifted");
    }
    {
        Case c(channel);
        bool stepped =
            c.Ready() && c.Step([](ITouchInjector& i) { i.add_touch(1, 100, 100, false); });
        // WM_DISPLAYCHANGE with the finger down: every contact is cancelled.
        channel.SetDesktop(tavik::touchinjection::Desktop{0, 0, 1280, 720, 1280, 720});
        // No call has failed by now, unlike in the timeout case, so the injector has to notice the
        // new desktop by itself. A plain move here would be refused, and the check allows no
        // refusal.
        stepped = stepped && c.Step([](ITouchInjector& i) { i.update_touch(1, 5, 0, false); });
        c.Release();
        const ReportedCalls calls = c.Calls();
        Check(stepped && Refused(calls) == 0 &&
                  AcceptedOf(calls, 1) ==
                      (std::vector<Seen>{{down, 100, 100}, {down, 105, 100}, {up, 105, 100}}) &&
                  NothingActive(calls),
              "a display change with a finger down: the contact down afresh on the new desktop, "
              "no call refused, then lifted");
    }
}

// Uses a process of its own, because the library is already in use in this one and freeing it here
// would not unload it. A crash also stays in the child and shows in its exit status.
void ReleaseInFlightThenFreeLibrary() {
    using namespace tavik::loadhost;
    const tavik::smoke::StagedHost staged(L"inflight");
    DWORD seen = 0;
    // The library's path is put in quotes so that a space in it does not split it into two
    // arguments.
    const bool ran =
        staged.Copied() &&
        tavik::smoke::RunToEnd(staged.Host(),
                               L"\"" + staged.Library() + L"\" " + releaseInFlightMode, seen);
    // A crash ends the host with an exception code, far above these bits.
    const bool ended = ran && seen < usage;
    char status[32];
    std::snprintf(status, sizeof status, " [exit 0x%lx]", static_cast<unsigned long>(seen));
    // A full success is status 7: releaseInFlight (1), loadedWhileInFlight (2) and
    // unloadedAfterReturn (4). Each bit has its own check, so a failure tells which step went
    // wrong.
    Check(ended && (seen & noInjector) == 0 && (seen & releaseInFlight) != 0,
          std::string("a host that loads the library at run time: Release while the delivery is "
                      "in a system call of 1.5 s returns before that call does") +
              status);
    Check(ended && (seen & loadedWhileInFlight) != 0,
          "FreeLibrary of the library at once: it stays loaded while the pool callback is in the "
          "system's call");
    Check(ended && (seen & unloadedAfterReturn) != 0,
          "the library is unloaded once the callback has returned, and the host ends without a "
          "crash");
}

void KeepAlive(TestUser32Channel& channel) {
    Case c(channel, [](TestUser32Channel& user32) { user32.SetTimeoutRule(true); });
    const bool touched =
        c.Ready() && c.Step([](ITouchInjector& i) { i.add_touch(1, 100, 100, false); });
    // The host quiet for 400 ms, within the keep-alive's window of 500 ms.
    Sleep(400);
    const ReportedCalls held = c.Calls();
    double longestGap = 0.0;
    // A negative time means that no accepted call has been seen yet, so the first one gives no
    // gap. Calls at 10, 50 and 110 ms would give gaps of 40 and 60, and 60 is kept.
    double last = -1.0;
    for (const ReportedCall& call : held)
        if (call.entry == Entry::InjectTouchInput && call.result) {
            if (last >= 0.0 && call.atMs - last > longestGap)
                longestGap = call.atMs - last;
            last = call.atMs;
        }
    // Taken from the last recorded call: one pointer must still be active after the quiet time.
    const bool stillHeld = !held.empty() && held.back().active.size() == 1;
    char gap[48];
    std::snprintf(gap, sizeof gap, " [longest gap %.1f ms]", longestGap);
    // The gap covers the time between accepted calls and not the time since the last one. A timer
    // that stopped early could show a short gap, so the number of keep-alive frames and the
    // pointer still held are asked for as well.
    Check(touched && stillHeld && Refused(held) == 0 && c.Counted().KeepAliveFrames() >= 3 &&
              longestGap < 100.0,
          std::string("the keep-alive timer keeps a held contact within the 100 ms expiry while "
                      "the host is quiet for 400 ms") +
              gap);
    c.Release();
    // Both figures are taken right after Release and compared again 200 ms later. The recorded
    // calls show a late call by any path, the counter one that the keep-alive made.
    const size_t afterRelease = c.Calls().size();
    const uint64_t keepAlives = c.Counted().KeepAliveFrames();
    Sleep(200);
    const ReportedCalls calls = c.Calls();
    Check(calls.size() == afterRelease && c.Counted().KeepAliveFrames() == keepAlives &&
              Touched(AcceptedOf(calls, 1), 1) && NothingActive(calls),
          "Release lifts the contact and the keep-alive stops: no call for 200 ms after it");
}

void UnawareHostOnAScaledDesktop(TestUser32Channel& channel, HMODULE user32) {
    // A scale of 1.5 makes 1280 x 720 out of a desktop of 1920 x 1080 for an unaware thread.
    Case c(channel, [](TestUser32Channel& u) { u.SetScale(1.5); });
    // What this thread, which set no awareness of its own, reads of the desktop.
    const auto metrics = reinterpret_cast<int(WINAPI*)(int)>(
        reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetSystemMetrics")));
    const bool unaware = metrics != nullptr && metrics(SM_CXVIRTUALSCREEN) == 1280 &&
                         metrics(SM_CYVIRTUALSCREEN) == 720;
    // The point (1800, 1000) lies outside the 1280 x 720 that this thread reads but inside the
    // physical desktop, so an injector working in the thread's own coordinates would refuse or
    // misplace it.
    const bool stepped = c.Ready() &&
                         c.Step([](ITouchInjector& i) { i.add_touch(1, 1800, 1000, false); }) &&
                         c.Step([](ITouchInjector& i) { i.remove_touch(1); });
    c.Release();
    const ReportedCalls calls = c.Calls();
    bool perMonitor = true;
    for (const ReportedCall& call : calls)
        if (call.entry == Entry::InjectTouchInput)
            perMonitor = perMonitor && call.dpiContext == perMonitorAwareV2;
    Check(unaware && stepped &&
              AcceptedOf(calls, 1) == (std::vector<Seen>{{down, 1800, 1000}, {up, 1800, 1000}}),
          "a DPI-unaware host on a 150 % desktop (it reads 1280 x 720): a touch at (1800, 1000) "
          "reaches the test user32 there, in physical pixels");
    // `perMonitor` starts out true and would stay so without an injection call; NothingActive
    // rules that out, as it needs at least one.
    Check(perMonitor && !calls.empty() && NothingActive(calls),
          "each delivery calls InjectTouchInput per-monitor DPI aware (V2)");
}

void TwoHostsAndARelease(TestUser32Channel& channel) {
    Capture quiet; // the hosts' refused calls after Release
    Case c(channel);
    // Raised by the host threads while this thread polls them, hence atomic.
    std::atomic<int> frames[2] = {{0}, {0}};
    // Both threads work on the same injector, each with a contact of its own whose id also picks
    // its counter: id 1 counts in frames[0], id 2 in frames[1].
    const auto host = [&](int id) {
        ITouchInjector& injector = c.Injector();
        if (!injector.add_touch(id, 100 * id, 100, false))
            return;
        // Ends when inject_touches refuses, as it does once the injector has been released. The
        // limit of 100000 frames keeps the thread from running on if that never happens.
        for (int i = 0; injector.inject_touches() && i < 100000; ++i) {
            ++frames[id - 1];
            // Wanders over a 50 by 30 pixel area beside the contact's start. For id 2 and i = 57
            // the point is (207, 127). A refusal here also means that Release has come.
            if (!injector.update_touch_abs(id, 100 * id + i % 50, 100 + i % 30, false))
                break;
        }
    };
    std::thread first(host, 1);
    std::thread second(host, 2);
    // Release comes while both are under way.
    Eventually([&] { return frames[0].load() >= 100 && frames[1].load() >= 100; });
    // Called before the joins on purpose: the hosts are still sending and stop because of it.
    const bool released = c.Release();
    // Both threads must be gone before the record and the counters are read, so that the figures
    // are final. They also use the Case, which has to outlive them.
    first.join();
    second.join();
    const ReportedCalls calls = c.Calls();
    const TouchInjectorWin8& counts = c.Counted();
    char figures[160];
    std::snprintf(figures, sizeof figures,
                  " [%d and %d frames; handed over %llu, accepted %llu, dropped %llu; %zu refused]",
                  frames[0].load(), frames[1].load(),
                  static_cast<unsigned long long>(counts.FramesHandedOver()),
                  static_cast<unsigned long long>(counts.FramesAccepted()),
                  static_cast<unsigned long long>(counts.FramesDropped()), Refused(calls));
    // The 100 frames are asked for again because the wait above may have run out, and its result
    // is not kept. Accepted must equal handed over, so a frame caught by Release may not vanish
    // silently.
    Check(c.Ready() && released && frames[0].load() >= 100 && frames[1].load() >= 100 &&
              Refused(calls) == 0 && counts.FramesDropped() == 0 &&
              counts.FramesAccepted() == counts.FramesHandedOver() &&
              Touched(AcceptedOf(calls, 1), 1) && Touched(AcceptedOf(calls, 2), 1) &&
              NothingActive(calls),
          std::string("two threads injecting while a third calls Release: every frame accepted, "
                      "both contacts lifted, nothing left active") +
              figures);
}

void AgainstTheTestUser32() {
    TestUser32Channel channel;
    // Without the channel there is no record to judge by, so one failed check stands for the whole
    // group of cases.
    if (!channel.Serving()) {
        Check(false, "the test user32's channel is served");
        return;
    }
    // Must stay first: it checks that user32 is not loaded yet, and the injectors of the later
    // cases load it.
    HMODULE user32 = BindsTheSystemsUser32(channel);
    // The later cases need both the module and its channel. Where user32 is missing, the check on
    // the binding has already failed, so returning hides nothing.
    if (user32 == nullptr || !channel.Connected())
        return;
    OnlyTheNamedProgramsGetIt();
    ReadmeSample(channel);
    Falters(channel);
    RestartAndDisplayChange(channel);
    ReleaseInFlightThenFreeLibrary();
    KeepAlive(channel);
    UnawareHostOnAScaledDesktop(channel, user32);
    TwoHostsAndARelease(channel);
    // Given back last, because a case above looks up a function in the module through this handle.
    FreeLibrary(user32);
}

void Injection() {
    if (tavik::smoke::TestUser32Installed()) {
        AgainstTheTestUser32();
    } else {
        // Says in the output that these checks did not run, so that a lower total is not taken for
        // a full one.
        std::printf("   skipped: the checks against the test user32 (tavik_smoke --test-user32, "
                    "as ./tavik test runs it under Wine)\n");
        Factory();
    }
    // Needs neither the test user32 nor touch injection in the real one, so it runs in both modes.
    DefaultConstructed();
}

} // namespace

TAVIK_SMOKE_GROUP(tavik::smoke::injectionGroup, Injection);
