// A host that loads the library at run time by full path from a folder other than its own, as
// README.md tells hosts to: tavik_load_host LIBRARY_PATH [--release-in-flight]; and
// tavik_load_host --system-user32, which says whose user32 it is given. It imports
// nothing of the library. Its exit status carries what it saw (LoadHost.h), for the smoke test
// that runs it.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <memory>
#include <string>

#include "tavik/ITouchInjector.h"

#include "LoadHost.h"
#include "Paths.h"
#include "TestUser32Channel.h"

namespace {

using namespace tavik::loadhost;

const wchar_t* const libraryName = L"ORVO.PC.TAVIK.dll";

DWORD LoadedWithItsServices(const std::wstring& library) {
    using tavik::smoke::Directory;
    using tavik::smoke::ModuleDirectory;
    using tavik::smoke::SamePath;
    DWORD seen = 0;
    // The default search looks beside the program, where the services are not.
    if (HMODULE plain = LoadLibraryW(library.c_str()); plain != nullptr) {
        seen |= plainLoadSucceeded;
        FreeLibrary(plain);
    }

    HMODULE module = LoadLibraryExW(
        library.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr)
        return seen | searchLoadFailed;
    const std::wstring folder = Directory(library);
    for (const wchar_t* service :
         {L"ORVO.PC.Log.dll", L"ORVO.PC.CoreUtils.dll", L"ORVO.PC.Platform.dll"})
        if (!SamePath(ModuleDirectory(service), folder))
            seen |= serviceFromElsewhere;
    FreeLibrary(module);
    return seen;
}

// Polls `done` every millisecond for up to 5 s.
template <typename Done> bool Within5s(Done done) {
    for (int look = 0; look < 5000; ++look) {
        if (done())
            return true;
        Sleep(1);
    }
    return done();
}

// An injector whose delivery is in the system's call when Release comes, and the library freed
// at once after: the delivery's callback holds the library's last reference until it returns.
DWORD ReleasedInFlight(const std::wstring& library) {
    using tavik::testuser32::Entry;
    using tavik::testuser32::ReportedCalls;
    tavik::testuser32::TestUser32Channel channel;
    HMODULE module = LoadLibraryExW(
        library.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr)
        return searchLoadFailed;
    using Factory = std::shared_ptr<orvo::pc::tavik::ITouchInjector> (*)();
    // TouchInjectorWin8::InitializeWin8TouchInjector, by its exported name.
#if defined(_MSC_VER)
    const char* const factoryName = "?InitializeWin8TouchInjector@TouchInjectorWin8@tavik@pc@orvo@@"
                                    "SA?AV?$shared_ptr@VITouchInjector@tavik@pc@orvo@@@std@@XZ";
#else
    const char* const factoryName =
        "_ZN4orvo2pc5tavik17TouchInjectorWin827InitializeWin8TouchInjectorEv";
#endif
    const auto factory = reinterpret_cast<Factory>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, factoryName)));
    std::shared_ptr<orvo::pc::tavik::ITouchInjector> injector;
    if (factory != nullptr)
        injector = factory();
    if (!injector || !channel.Connected()) {
        injector.reset();
        FreeLibrary(module);
        return noInjector;
    }
    // The test user32 takes the setting at the touch-down's call, which then takes its time.
    channel.SetCallDuration(slowCallMs);
    injector->add_touch(1, 100, 100, false);
    injector->inject_touches();
    const auto inFlight = [](const ReportedCalls& calls) {
        return !calls.empty() && calls.back().entry == Entry::InjectTouchInput &&
               !calls.back().returned;
    };
    DWORD seen = 0;
    if (inFlight(channel.CallsOnce(inFlight))) {
        injector->Release();
        if (inFlight(channel.Calls()))
            seen |= releaseInFlight;
    }
    injector.reset();
    FreeLibrary(module);
    const bool loaded = GetModuleHandleW(libraryName) != nullptr && inFlight(channel.Calls());
    if (loaded)
        seen |= loadedWhileInFlight;
    const ReportedCalls returned =
        channel.CallsOnce([&](const ReportedCalls& calls) { return !inFlight(calls); });
    if (loaded && !inFlight(returned) &&
        Within5s([] { return GetModuleHandleW(libraryName) == nullptr; }))
        seen |= unloadedAfterReturn;
    // A callback that came back into the library after it was unloaded ends this process with
    // an exception code instead: time for that to happen before the host ends by itself.
    Sleep(crashGraceMs);
    return seen;
}

// Which user32 Wine gives a program of this name: the test one only where the program is named
// in the override.
DWORD SystemUser32() {
    HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user32 == nullptr)
        return 0;
    DWORD seen = systemUser32Loaded;
    if (GetProcAddress(user32, "GetDesktopWindow") == nullptr)
        seen |= testUser32;
    FreeLibrary(user32);
    return seen;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 2 && std::wstring(argv[1]) == systemUser32Mode)
        return static_cast<int>(SystemUser32());
    if (argc == 2)
        return static_cast<int>(LoadedWithItsServices(argv[1]));
    if (argc == 3 && std::wstring(argv[2]) == releaseInFlightMode)
        return static_cast<int>(ReleasedInFlight(argv[1]));
    return static_cast<int>(usage);
}
