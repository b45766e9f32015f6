// The Windows smoke test's checks. Each file registers a group with TAVIK_SMOKE_GROUP; the main
// runs every group in the order of registration and counts the checks.
#pragma once

#include <string>

namespace tavik::smoke {

void Check(bool ok, const char* what);
void Check(bool ok, const std::string& what);

// Whether the system's winusb.dll is the test sensor's (tavik_smoke --test-sensor, as
// ./tavik test runs it in its throwaway Wine prefix); without it the sensor's checks are skipped.
bool TestSensorInstalled();

// Whether the system's user32.dll is the test user32 for this program (tavik_smoke --test-user32,
// as ./tavik test runs it under Wine); without it the injection half's checks against it are
// skipped.
bool TestUser32Installed();

// The group whose checks are also counted on their own ("wine injection: N passed, M failed").
constexpr const char* injectionGroup = "injection";

// tavik_smoke --open-once: one reader's Open in a process of its own, for a check that needs a
// process in which WinUSB has not been bound yet. Its exit status is OpenOnceSeen bits.
int OpenOnce();
enum OpenOnceSeen { openSucceeded = 1, winUsbLoaded = 2 };

// A check that could not even be waited for: the process ends without its summary, which the
// caller counts as a failure, rather than hang.
[[noreturn]] void Abandon(const char* what);

struct Group {
    Group(const char* name, void (*run)());
};

} // namespace tavik::smoke

#define TAVIK_SMOKE_CONCAT2(a, b) a##b
#define TAVIK_SMOKE_CONCAT(a, b) TAVIK_SMOKE_CONCAT2(a, b)
#define TAVIK_SMOKE_GROUP(name, function)                                                          \
    static ::tavik::smoke::Group TAVIK_SMOKE_CONCAT(smokeGroup, __LINE__)(name, function)
