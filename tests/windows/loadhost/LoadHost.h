// What tavik_load_host reports through its exit status: a set of these bits.
//
// tavik_load_host LIBRARY_PATH: 0 when the library loaded with its services from its own folder
// and a plain load failed.
// tavik_load_host LIBRARY_PATH --release-in-flight (its user32 the test one): releaseInFlight |
// loadedWhileInFlight | unloadedAfterReturn when all went as it should.
// tavik_load_host --system-user32: which user32 the system directory gives this program
// (systemUser32Loaded, with testUser32 when it is the test one).
#pragma once

namespace tavik::loadhost {

constexpr unsigned long plainLoadSucceeded = 1;   // LoadLibraryW found the services anyway
constexpr unsigned long searchLoadFailed = 2;     // the load with the search flags failed
constexpr unsigned long serviceFromElsewhere = 4; // a service came from another folder
constexpr unsigned long usage = 64;               // not given one library path (and a mode)

constexpr const wchar_t* releaseInFlightMode = L"--release-in-flight";
// How long the test user32 takes for every InjectTouchInput call then: far beyond Release's bound
// of 250 ms, so that Release returns while the delivery is still in the system's call.
constexpr double slowCallMs = 1500.0;
// Release returned while the delivery's call was in the system.
constexpr unsigned long releaseInFlight = 1;
// FreeLibrary of the library at once, then: the library still loaded while the call was in the
// system.
constexpr unsigned long loadedWhileInFlight = 2;
// Once the call had returned, and not before, the library was unloaded (its last reference, the
// pool callback's, given back).
constexpr unsigned long unloadedAfterReturn = 4;
// How long the host lives on after that, so that a crash of the pool thread shows in its status.
constexpr DWORD crashGraceMs = 300;
// No injector: the test user32 was not found, or the factory failed.
constexpr unsigned long noInjector = 8;

constexpr const wchar_t* systemUser32Mode = L"--system-user32";
// user32.dll loaded from the system directory.
constexpr unsigned long systemUser32Loaded = 1;
// It is the test user32: it has none of user32's window calls.
constexpr unsigned long testUser32 = 2;

} // namespace tavik::loadhost
