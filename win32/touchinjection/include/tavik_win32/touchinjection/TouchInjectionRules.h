// The contract of Windows' touch injection - user32's InitializeTouchInjection and
// InjectTouchInput, the desktop that GetSystemMetrics reports and the DPI model behind it - as
// one set of rules. Two user32s hold it: the simulated machine's (win32/sim/User32.cpp) and the
// test user32 that the Windows smoke test runs the real DLL against under Wine
// (tests/windows/testuser32/). Each keeps its own control side (scripts, recording, the clock,
// the calling thread's awareness) and asks these rules for every answer.
//
// What Windows documents:
// - InitializeTouchInjection needs 1 <= maxCount <= MAX_TOUCH_COUNT and one of the three feedback
//   modes (else ERROR_INVALID_PARAMETER). A successful call (again) starts the facility afresh:
//   no pointer is active.
// - InjectTouchInput before a successful initialisation fails with ERROR_ACCESS_DENIED. A call
//   carries at most maxCount records (the facility's contacts), each on the desktop. Each pointer
//   is absent, hovering or in contact, at the position of its last frame; pointerFlags take only
//   the documented combinations (INRANGE|UPDATE, INRANGE|INCONTACT|DOWN, INRANGE|INCONTACT|UPDATE,
//   INRANGE|UP, UPDATE, UP, and CANCELED with UP or UPDATE), and a pointer moves only along the
//   documented transitions (hover or new to contact only through DOWN; contact to hover only
//   through INRANGE|UP; UPDATE ends a hover, UP a contact); else ERROR_INVALID_PARAMETER. An UP
//   away from the pointer's last position is refused too and cancels every active pointer. An
//   accepted call moves every pointer it carries. No more pointers than maxCount are active.
// - A display change (WM_DISPLAYCHANGE: the desktop's bounds or its scale set, even to what they
//   were) cancels every active pointer.
// - Timing, where the caller's clock lets it apply: more than 100 ms without an accepted frame
//   while pointers are active expires them, and the next call answers ERROR_TIMEOUT; a call less
//   than 0.1 ms after the last accepted frame answers ERROR_NOT_READY (documented for frames with
//   a custom PerformanceCount; assumed for the others). Both are off until switched on.
// - After ERROR_NOT_READY nothing has changed (the same frame is to be sent again); after
//   ERROR_TIMEOUT every contact has been cancelled.
// - DPI: the desktop is kept in physical pixels. A DPI-unaware thread reads metrics scaled to
//   96 DPI; SetThreadDpiAwarenessContext knows the five predefined contexts and returns NULL for
//   any other.
// What is assumed is marked so below (Assumptions, and the DPI readings), and can be turned the
// other way.
//
// The state is of a fixed size (MAX_TOUCH_COUNT pointers and as many staged records): checking
// and applying a call copies no container and allocates nothing. One object is one facility; its
// user serialises the calls.
#pragma once

#include <tavik_win32.h>

#include <cstddef>

namespace tavik::touchinjection {

// The virtual screen (the bounding rectangle of every monitor, whose origin may be negative) and
// the primary monitor's size (the primary monitor lies at (0, 0)), as GetSystemMetrics reports
// them, in physical pixels.
struct Desktop {
    LONG left, top, width, height;
    LONG primaryWidth, primaryHeight;
};

// A 1920x1080 virtual screen at (0, 0) that is the primary monitor.
constexpr Desktop defaultDesktop{0, 0, 1920, 1080, 1920, 1080};

inline bool operator==(const Desktop& a, const Desktop& b) {
    return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height &&
           a.primaryWidth == b.primaryWidth && a.primaryHeight == b.primaryHeight;
}

// The rules beyond Windows' documentation, each on by default. Off, the facility is more lenient
// in that one respect (or, for refusalCancelsContacts, takes the other reading). An injector must
// be right under either setting of each.
struct Assumptions {
    // Assumed: a refused call (other than a misplaced UP and ERROR_TIMEOUT, documented to cancel,
    // and ERROR_NOT_READY, documented to change nothing) cancels every active pointer. Off: it
    // changes nothing.
    bool refusalCancelsContacts = true;
    // Assumed, our reading of "the records represent all contacts on the desktop": a call that
    // leaves out a pointer still active is refused.
    bool everyActivePointerInEveryCall = true;
    // Assumed: a call with no records (count 0, or a null pointer) is refused.
    bool emptyCallRefused = true;
    // Assumed: a pointer id that appears twice in one call is refused. Off: the records apply in
    // order.
    bool duplicateIdRefused = true;
    // Assumed: pointerFlags with bits beyond the documented combinations (PRIMARY, CONFIDENCE,
    // NEW, ...) are refused. Off: those bits are ignored.
    bool onlyDocumentedFlags = true;
    // Assumed: positions are physical pixels whatever the caller's DPI awareness. Off: a
    // DPI-unaware caller's positions are its scaled ones (checked against, and kept at, the
    // desktop it reads).
    bool positionsInPhysicalPixels = true;
};

// A call's answer: TRUE, or FALSE with the last error it sets.
struct Answer {
    BOOL result;
    DWORD error; // ERROR_SUCCESS when accepted
};

// A pointer the facility holds, at the position of its last frame.
struct ActivePointer {
    UINT32 pointerId;
    bool inContact; // else hovering
    POINT position;
};

// The answers a test has scripted for later calls, kept by the user32 that holds them: a call
// that passes the checks takes the next one instead of succeeding (with the checks off, every
// call does).
class Script {
public:
    virtual ~Script() = default;
    // The next scripted answer, taken off the script; false when none is left.
    virtual bool Next(Answer& answer) = 0;
};

// The predefined DPI awareness contexts are -1 (unaware) to -5 (unaware, GDI-scaled).
bool KnownDpiContext(LONG_PTR context);
// Whether a thread in `context` reads metrics scaled to 96 DPI (the two unaware contexts). Assumed:
// every monitor has the same scale, so a system-aware thread reads physical pixels as a
// per-monitor-aware one does.
bool ReadsScaledMetrics(LONG_PTR context);

class TouchInjectionRules {
public:
    // Uninitialised, no pointer, the default desktop at scale 1.0, every check and assumption on,
    // the timing rules off.
    void Reset();

    // Off, every call answers only with scripted answers (or succeeds) and no pointer is tracked:
    // for a test that scripts raw results.
    void SetChecks(bool enabled) { checks = enabled; }
    bool Checks() const { return checks; }
    void SetAssumptions(const Assumptions& readings) { assumptions = readings; }
    const Assumptions& CurrentAssumptions() const { return assumptions; }
    void SetTimeoutRule(bool enabled) { timeoutRule = enabled; }
    void SetNotReadyRule(bool enabled) { notReadyRule = enabled; }

    // Display changes: each cancels every active pointer.
    void SetDesktop(const Desktop& desktop);
    // The scale of every monitor (1.0 = 96 DPI, 1.5 = 144 DPI); 0 or less is taken as 1.0.
    void SetScale(double scale);
    const Desktop& PhysicalDesktop() const { return desktop; }
    // GetSystemMetrics for a thread that reads scaled metrics or physical pixels; 0 for an index
    // Windows does not know.
    int Metric(int index, bool scaledCaller) const;
    // A physical coordinate or length as a caller that reads scaled metrics (or not) sees it.
    LONG ForCaller(LONG physical, bool scaledCaller) const;

    Answer Initialize(UINT32 maxCount, DWORD mode, Script& script);
    // `nowMs`: the caller's clock; `timed`: whether the timing rules may apply on it (the
    // simulated machine's virtual time; always for a real clock). `scaledCaller`: the calling
    // thread reads scaled metrics.
    Answer Inject(UINT32 count, const POINTER_TOUCH_INFO* contacts, double nowMs, bool timed,
                  bool scaledCaller, Script& script);

    // The pointers expire if the timeout rule says they have by `nowMs` (see Inject's `timed`).
    void Expire(double nowMs, bool timed);
    // The active pointers, by id, as of the last call or Expire.
    size_t ActiveCount() const { return activeCount; }
    const ActivePointer& Active(size_t index) const { return active[index]; }
    void ForgetActive() { activeCount = 0; }

private:
    // A pointer's state while a call is checked: the records seen so far.
    struct Staged {
        UINT32 pointerId;
        bool present;
        bool inContact;
        POINT position;
    };
    enum class Verdict { Accepted, Refused, MisplacedUp };

    Desktop View(bool scaledCaller) const;
    Verdict Check(UINT32 count, const POINTER_TOUCH_INFO* contacts, const Desktop& bounds);
    Verdict Stage(const POINTER_INFO& info);
    // The index of `pointerId` among the active pointers, or where it would go.
    size_t Find(UINT32 pointerId) const;
    void Commit();
    void Cancel() { activeCount = 0; }

    bool checks = true;
    Assumptions assumptions;
    bool timeoutRule = false;
    bool notReadyRule = false;
    Desktop desktop = defaultDesktop;
    double scale = 1.0;

    bool initialized = false;
    UINT32 maxCount = 0;
    bool anyFrame = false;
    double lastFrameMs = 0.0;
    // The active pointers expired: the next call is answered ERROR_TIMEOUT.
    bool expired = false;
    // Sorted by id.
    ActivePointer active[MAX_TOUCH_COUNT];
    size_t activeCount = 0;
    // The call being checked, one entry per pointer it names.
    Staged staged[MAX_TOUCH_COUNT];
    size_t stagedCount = 0;
};

} // namespace tavik::touchinjection
