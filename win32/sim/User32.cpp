// The simulated machine's touch injection: the facility's state, each pointer's state, the
// documented refusals, the timing rules and scripted outcomes.
#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include <tavik_win32/sim/User32.h>

#include "MachineState.h"
#include "ModulesState.h"

namespace tavik::sim {

using namespace detail;

namespace {

constexpr double timeoutMs = 100.0;
constexpr double notReadyMs = 0.1;

struct Outcome {
    BOOL result;
    DWORD error;
};

struct Pointer {
    bool inContact; // else hovering
    POINT position;
};

// Pointers by id, in id order. Flat, so that a call copying it into storage that already held as
// many pointers allocates nothing: a benchmark of the library then times the library, not the
// simulation's containers.
class PointerTable {
public:
    using Entry = std::pair<UINT32, Pointer>;
    using iterator = std::vector<Entry>::iterator;
    using const_iterator = std::vector<Entry>::const_iterator;

    iterator begin() { return entries.begin(); }
    iterator end() { return entries.end(); }
    const_iterator begin() const { return entries.begin(); }
    const_iterator end() const { return entries.end(); }
    bool empty() const { return entries.empty(); }
    size_t size() const { return entries.size(); }
    void clear() { entries.clear(); }
    void swap(PointerTable& other) { entries.swap(other.entries); }

    iterator find(UINT32 id) {
        const iterator at = LowerBound(id);
        return at != entries.end() && at->first == id ? at : entries.end();
    }
    // The pointer of that id, added (in its place) when it is not there.
    Pointer& operator[](UINT32 id) {
        iterator at = LowerBound(id);
        if (at == entries.end() || at->first != id)
            at = entries.insert(at, Entry{id, Pointer{}});
        return at->second;
    }
    void erase(iterator at) { entries.erase(at); }

private:
    iterator LowerBound(UINT32 id) {
        return std::lower_bound(entries.begin(), entries.end(), id,
                                [](const Entry& entry, UINT32 key) { return entry.first < key; });
    }

    std::vector<Entry> entries;
};

// The virtual screen's origin and size, and the primary monitor's size.
struct Desktop {
    LONG left, top, width, height;
    LONG primaryWidth, primaryHeight;
};

constexpr Desktop defaultDesktop{0, 0, 1920, 1080, 1920, 1080};

struct User32Area : Area {
    bool checks = true;
    bool timeoutRule = false;
    bool notReadyRule = false;
    bool recording = true;
    TouchInjectionAssumptions assumptions;
    double callDurationMs = 0.0;
    double scale = 1.0;
    DpiAwareness defaultAwareness = DpiAwareness::Unaware;
    // Bumped by Reset, so that the awareness threads set before it no longer counts.
    uint64_t awarenessGeneration = 1;
    // The active pointers expired (timeout rule): the next call is answered ERROR_TIMEOUT.
    bool expired = false;

    bool initialized = false;
    UINT32 maxCount = 0;
    // The active pointers: in range, in contact, or both.
    PointerTable pointers;
    // A call's scratch: the pointers after its frame, the ids its records name.
    PointerTable nextPointers;
    std::vector<UINT32> frameIds;
    bool anyFrame = false;
    double lastFrameMs = 0.0;
    Desktop desktop = defaultDesktop;

    std::deque<Outcome> initializeScript;
    std::deque<Outcome> injectScript;
    std::vector<TouchInjectionCall> calls;
    TouchInjectionCounts counts;
    std::function<void(UINT32, const POINTER_TOUCH_INFO*)> injectObserver;

    void Reset() override {
        Guard guard(Mutex());
        checks = true;
        timeoutRule = false;
        notReadyRule = false;
        recording = true;
        assumptions = TouchInjectionAssumptions{};
        callDurationMs = 0.0;
        scale = 1.0;
        defaultAwareness = DpiAwareness::Unaware;
        ++awarenessGeneration;
        expired = false;
        initialized = false;
        maxCount = 0;
        pointers.clear();
        anyFrame = false;
        lastFrameMs = 0.0;
        desktop = defaultDesktop;
        initializeScript.clear();
        injectScript.clear();
        calls.clear();
        counts = TouchInjectionCounts{};
        injectObserver = nullptr;
    }

    // A pointer the system still holds has not been ended: on Windows it stays down until the
    // injection times out.
    void ReportLeaks(std::vector<std::string>& leaks) override;
};

// Registered with the machine when the library loads, before any call can hold its lock.
User32Area& user32Area = *new User32Area();

// The timing rule's expiry: Windows cancels injected contacts 100 ms after the last frame.
void ExpireLocked(User32Area& area, double now, bool virtualTime) {
    if (!virtualTime || !area.checks || !area.timeoutRule || !area.anyFrame ||
        area.pointers.empty() || now - area.lastFrameMs <= timeoutMs)
        return;
    area.pointers.clear();
    area.expired = true;
}

void User32Area::ReportLeaks(std::vector<std::string>& leaks) {
        const double now = NowMs();
        const bool virtualTime = VirtualTime();
        Guard guard(Mutex());
        ExpireLocked(*this, now, virtualTime);
        if (pointers.empty())
            return;
        std::string text =
            "user32: " + std::to_string(pointers.size()) + " injected pointer(s) still active:";
        for (const auto& entry : pointers)
            text += " " + std::to_string(entry.first) +
                    (entry.second.inContact ? " (in contact)" : " (hovering)");
        leaks.push_back(text);
}

// The calling thread's DPI awareness context (-1 .. -5), 0 when it set none since Reset.
thread_local LONG_PTR threadAwarenessContext = 0;
thread_local uint64_t threadAwarenessGeneration = 0;

LONG_PTR ContextOf(DpiAwareness awareness) {
    switch (awareness) {
    case DpiAwareness::Unaware:
        return -1;
    case DpiAwareness::SystemAware:
        return -2;
    case DpiAwareness::PerMonitorAware:
        return -4;
    }
    return -1;
}

// Needs Mutex().
LONG_PTR ThreadContextLocked(const User32Area& area) {
    if (threadAwarenessGeneration != area.awarenessGeneration || threadAwarenessContext == 0)
        return ContextOf(area.defaultAwareness);
    return threadAwarenessContext;
}

// Needs Mutex(). Whether the calling thread reads metrics scaled to 96 DPI.
bool ThreadScaledLocked(const User32Area& area) {
    const LONG_PTR context = ThreadContextLocked(area);
    return context == -1 || context == -5;
}

// Assumed: scaled metrics round to the nearest pixel.
LONG Scaled(LONG value, double scale) {
    const double scaled = static_cast<double>(value) / scale;
    return static_cast<LONG>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
}

// The desktop as the calling thread sees it.
Desktop ViewLocked(const User32Area& area) {
    Desktop d = area.desktop;
    if (area.scale == 1.0 || !ThreadScaledLocked(area))
        return d;
    return Desktop{Scaled(d.left, area.scale),         Scaled(d.top, area.scale),
                   Scaled(d.width, area.scale),        Scaled(d.height, area.scale),
                   Scaled(d.primaryWidth, area.scale), Scaled(d.primaryHeight, area.scale)};
}

void RequireLoadedLocked(const char* api) {
    if (User32ReferencesLocked() == 0)
        ViolationLocked(std::string(api) + " was called while user32.dll was not loaded");
}

bool TakeScripted(std::deque<Outcome>& script, Outcome& outcome) {
    if (script.empty())
        return false;
    outcome = script.front();
    script.pop_front();
    return true;
}

void Count(TouchInjectionCounts& counts, const TouchInjectionCall& call) {
    if (call.kind == TouchInjectionCall::Kind::Initialize) {
        ++counts.initializeCalls;
        counts.initializeRefused += call.result ? 0 : 1;
        return;
    }
    ++counts.injectCalls;
    if (call.result) {
        ++counts.injectAccepted;
        return;
    }
    switch (call.error) {
    case ERROR_NOT_READY:
        ++counts.refusedNotReady;
        break;
    case ERROR_TIMEOUT:
        ++counts.refusedTimeout;
        break;
    case ERROR_INVALID_PARAMETER:
        ++counts.refusedInvalidParameter;
        break;
    case ERROR_ACCESS_DENIED:
        ++counts.refusedAccessDenied;
        break;
    default:
        ++counts.refusedOther;
        break;
    }
}

BOOL Answer(TouchInjectionCall& call, BOOL result, DWORD error) {
    call.result = result;
    call.error = result ? ERROR_SUCCESS : error;
    Count(user32Area.counts, call);
    if (user32Area.recording)
        user32Area.calls.push_back(std::move(call));
    if (!result)
        SetLastErrorCode(error);
    return result;
}

bool SamePosition(const POINT& a, const POINT& b) {
    return a.x == b.x && a.y == b.y;
}

bool OnDesktop(const Desktop& desktop, const POINT& point) {
    return point.x >= desktop.left && point.y >= desktop.top &&
           point.x - desktop.left < desktop.width && point.y - desktop.top < desktop.height;
}

// The pointer's next state after one record, in `next` (an ended pointer is erased); false for a
// transition Windows does not allow. Windows documents the only transitions: INRANGE|UPDATE
// starts or moves a hover; INRANGE|INCONTACT|DOWN puts a hovering or new pointer down;
// INRANGE|INCONTACT|UPDATE moves a contact; INRANGE|UP lifts a contact back to hover; UPDATE ends
// a hover; UP ends a contact; CANCELED with UP or UPDATE cancels a pointer.
bool AdvanceState(PointerTable& next, PointerTable::iterator found, POINTER_FLAGS flags,
                  const POINTER_INFO& info) {
    const bool active = found != next.end();
    const bool inContact = active && found->second.inContact;
    const bool hovering = active && !found->second.inContact;
    switch (flags) {
    case POINTER_FLAG_INRANGE | POINTER_FLAG_UPDATE:
        // From contact to hover only through INRANGE|UP.
        if (inContact)
            return false;
        next[info.pointerId] = Pointer{false, info.ptPixelLocation};
        return true;
    case POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT | POINTER_FLAG_DOWN:
        if (inContact)
            return false;
        next[info.pointerId] = Pointer{true, info.ptPixelLocation};
        return true;
    case POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT | POINTER_FLAG_UPDATE:
        // From hover to contact only through DOWN.
        if (!inContact)
            return false;
        found->second.position = info.ptPixelLocation;
        return true;
    case POINTER_FLAG_INRANGE | POINTER_FLAG_UP:
        if (!inContact)
            return false;
        found->second.inContact = false;
        return true;
    case POINTER_FLAG_UPDATE:
        if (!hovering)
            return false;
        next.erase(found);
        return true;
    case POINTER_FLAG_UP:
    case POINTER_FLAG_UP | POINTER_FLAG_CANCELED:
        if (!inContact)
            return false;
        next.erase(found);
        return true;
    case POINTER_FLAG_UPDATE | POINTER_FLAG_CANCELED:
        if (!active)
            return false;
        next.erase(found);
        return true;
    default:
        return false;
    }
}

enum class Verdict { Accepted, Refused, MisplacedUp };

constexpr POINTER_FLAGS documentedBits = POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT |
                                         POINTER_FLAG_CANCELED | POINTER_FLAG_DOWN |
                                         POINTER_FLAG_UPDATE | POINTER_FLAG_UP;

Verdict Advance(const User32Area& area, PointerTable& next, const POINTER_INFO& info) {
    auto found = next.find(info.pointerId);
    const bool inContact = found != next.end() && found->second.inContact;
    // Assumed: bits beyond the documented combinations are refused (or, switched off, ignored).
    const POINTER_FLAGS flags = area.assumptions.onlyDocumentedFlags
                                    ? info.pointerFlags
                                    : (info.pointerFlags & documentedBits);
    // Windows: with POINTER_FLAG_UP, ptPixelLocation must be that of the pointer's previous frame,
    // or the call fails with ERROR_INVALID_PARAMETER and every active contact is cancelled.
    if ((flags & POINTER_FLAG_UP) != 0 && inContact &&
        !SamePosition(found->second.position, info.ptPixelLocation))
        return Verdict::MisplacedUp;
    return AdvanceState(next, found, flags, info) ? Verdict::Accepted : Verdict::Refused;
}

bool Holds(const std::vector<UINT32>& ids, UINT32 id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Checks one frame against the pointers the system holds; `next` gets their state after it, `ids`
// the ids of the frame's records. `desktop` is where positions must lie.
Verdict CheckFrame(const User32Area& area, const Desktop& desktop, UINT32 count,
                   const POINTER_TOUCH_INFO* contacts, PointerTable& next,
                   std::vector<UINT32>& ids) {
    next = area.pointers;
    ids.clear();
    if (count > area.maxCount)
        return Verdict::Refused;
    if (count == 0 || contacts == nullptr) {
        // Assumed: a call without records is refused.
        if (area.assumptions.emptyCallRefused)
            return Verdict::Refused;
        count = 0;
    }
    for (UINT32 i = 0; i < count; ++i) {
        const POINTER_INFO& info = contacts[i].pointerInfo;
        // Assumed: one record per pointer.
        if (Holds(ids, info.pointerId)) {
            if (area.assumptions.duplicateIdRefused)
                return Verdict::Refused;
        } else {
            ids.push_back(info.pointerId);
        }
        // Windows: the screen coordinates of each contact must be within the desktop.
        if (!OnDesktop(desktop, info.ptPixelLocation))
            return Verdict::Refused;
        const Verdict verdict = Advance(area, next, info);
        if (verdict != Verdict::Accepted)
            return verdict;
    }
    // Windows: the records represent all contacts on the desktop. Assumed, our reading of it: a
    // frame that leaves out a pointer still active is refused.
    if (area.assumptions.everyActivePointerInEveryCall)
        for (const auto& entry : area.pointers)
            if (!Holds(ids, entry.first))
                return Verdict::Refused;
    return Verdict::Accepted;
}

} // namespace

std::vector<TouchInjectionCall> TouchInjectionCalls() {
    Guard guard(Mutex());
    return user32Area.calls;
}

std::vector<std::vector<POINTER_TOUCH_INFO>> AcceptedTouchFrames() {
    Guard guard(Mutex());
    std::vector<std::vector<POINTER_TOUCH_INFO>> frames;
    for (const TouchInjectionCall& call : user32Area.calls)
        if (call.kind == TouchInjectionCall::Kind::Inject && call.result)
            frames.push_back(call.contacts);
    return frames;
}

TouchInjectionCounts TouchInjectionCounters() {
    Guard guard(Mutex());
    return user32Area.counts;
}

void SetTouchInjectionRecording(bool enabled) {
    Guard guard(Mutex());
    user32Area.recording = enabled;
}

void ScriptInitializeTouchInjection(BOOL result, DWORD error) {
    Guard guard(Mutex());
    user32Area.initializeScript.push_back(Outcome{result, error});
}

void ScriptInjectTouchInput(BOOL result, DWORD error) {
    Guard guard(Mutex());
    user32Area.injectScript.push_back(Outcome{result, error});
}

void SetTouchInjectionChecks(bool enabled) {
    Guard guard(Mutex());
    user32Area.checks = enabled;
}

void SetInjectTouchInputObserver(std::function<void(UINT32, const POINTER_TOUCH_INFO*)> observer) {
    Guard guard(Mutex());
    user32Area.injectObserver = std::move(observer);
}

void SetTouchInjectionTimeoutRule(bool enabled) {
    Guard guard(Mutex());
    user32Area.timeoutRule = enabled;
}

void SetDesktop(LONG left, LONG top, LONG width, LONG height, LONG primaryWidth,
                LONG primaryHeight) {
    Guard guard(Mutex());
    user32Area.desktop = Desktop{left, top, width, height, primaryWidth, primaryHeight};
    // Windows: on WM_DISPLAYCHANGE every active injected contact is cancelled.
    user32Area.pointers.clear();
}

std::vector<ActiveTouchPointer> ActiveTouchPointers() {
    const double now = NowMs();
    const bool virtualTime = VirtualTime();
    Guard guard(Mutex());
    ExpireLocked(user32Area, now, virtualTime);
    std::vector<ActiveTouchPointer> active;
    for (const auto& entry : user32Area.pointers)
        active.push_back(
            ActiveTouchPointer{entry.first, entry.second.inContact, entry.second.position});
    return active;
}

void ForgetActiveTouchPointers() {
    Guard guard(Mutex());
    user32Area.pointers.clear();
}

void SetTouchInjectionNotReadyRule(bool enabled) {
    Guard guard(Mutex());
    user32Area.notReadyRule = enabled;
}

void SetTouchInjectionAssumptions(const TouchInjectionAssumptions& assumptions) {
    Guard guard(Mutex());
    user32Area.assumptions = assumptions;
}

TouchInjectionAssumptions CurrentTouchInjectionAssumptions() {
    Guard guard(Mutex());
    return user32Area.assumptions;
}

void SetInjectTouchInputDuration(double ms) {
    Guard guard(Mutex());
    user32Area.callDurationMs = ms > 0.0 ? ms : 0.0;
}

void SetDisplayScale(double scale) {
    Guard guard(Mutex());
    user32Area.scale = scale > 0.0 ? scale : 1.0;
    // A change of scale is a display change: every active injected contact is cancelled.
    user32Area.pointers.clear();
}

void SetDefaultDpiAwareness(DpiAwareness awareness) {
    Guard guard(Mutex());
    user32Area.defaultAwareness = awareness;
}

} // namespace tavik::sim

using namespace tavik::sim;
using namespace tavik::sim::detail;

BOOL WINAPI InitializeTouchInjection(UINT32 maxCount, DWORD dwMode) {
    const double now = NowMs();
    Guard guard(Mutex());
    User32Area& area = user32Area;
    RequireLoadedLocked("InitializeTouchInjection");
    TouchInjectionCall call{
        TouchInjectionCall::Kind::Initialize, maxCount, dwMode, 0, {}, FALSE, ERROR_SUCCESS, now};
    // Windows: maxCount from 1 to MAX_TOUCH_COUNT, and one of the three feedback modes.
    const bool knownMode = dwMode == TOUCH_FEEDBACK_DEFAULT || dwMode == TOUCH_FEEDBACK_INDIRECT ||
                           dwMode == TOUCH_FEEDBACK_NONE;
    if (area.checks && (maxCount < 1 || maxCount > MAX_TOUCH_COUNT || !knownMode))
        return Answer(call, FALSE, ERROR_INVALID_PARAMETER);
    Outcome scripted{};
    if (TakeScripted(area.initializeScript, scripted) && !scripted.result)
        return Answer(call, FALSE, scripted.error);
    area.initialized = true;
    area.maxCount = maxCount;
    area.pointers.clear();
    area.anyFrame = false;
    return Answer(call, TRUE, ERROR_SUCCESS);
}

namespace {

// The call's answer, then the time a slow system takes, spent with no lock held.
BOOL Returned(Guard& guard, BOOL result) {
    const double durationMs = user32Area.callDurationMs;
    guard.unlock();
    if (durationMs > 0.0) {
        const DWORD error = GetLastError();
        if (VirtualTime())
            AdvanceMs(durationMs);
        else
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(durationMs));
        SetLastErrorCode(error);
    }
    guard.lock();
    ++user32Area.counts.injectReturned;
    return result;
}

} // namespace

BOOL WINAPI InjectTouchInput(UINT32 count, const POINTER_TOUCH_INFO* contacts) {
    const double now = NowMs();
    const bool virtualTime = VirtualTime();
    Guard guard(Mutex());
    User32Area& area = user32Area;
    if (area.injectObserver)
        area.injectObserver(count, contacts);
    RequireLoadedLocked("InjectTouchInput");
    TouchInjectionCall call{
        TouchInjectionCall::Kind::Inject, 0, 0, count, {}, FALSE, ERROR_SUCCESS, now};
    if (contacts != nullptr && area.recording)
        call.contacts.assign(contacts, contacts + count);

    Outcome scripted{};
    if (!area.checks) {
        if (TakeScripted(area.injectScript, scripted))
            return Returned(guard, Answer(call, scripted.result, scripted.error));
        return Returned(guard, Answer(call, TRUE, ERROR_SUCCESS));
    }

    if (!area.initialized)
        return Returned(guard, Answer(call, FALSE, ERROR_ACCESS_DENIED));
    ExpireLocked(area, now, virtualTime);
    if (area.expired) {
        // Windows: the generated input is in an expired state (more than 100 ms since the last
        // frame); the contacts have been cancelled.
        area.expired = false;
        return Returned(guard, Answer(call, FALSE, ERROR_TIMEOUT));
    }
    if (virtualTime && area.anyFrame && area.notReadyRule && now - area.lastFrameMs < notReadyMs)
        return Returned(guard, Answer(call, FALSE, ERROR_NOT_READY));
    // Assumed, switchable: injection takes physical pixels whatever the caller's awareness.
    const Desktop desktop =
        area.assumptions.positionsInPhysicalPixels ? area.desktop : ViewLocked(area);
    PointerTable& next = area.nextPointers;
    const Verdict verdict = CheckFrame(area, desktop, count, contacts, next, area.frameIds);
    if (verdict != Verdict::Accepted) {
        // Windows documents the cancelling for a misplaced UP; assumed (switchable) for the
        // other refusals.
        if (verdict == Verdict::MisplacedUp || area.assumptions.refusalCancelsContacts)
            area.pointers.clear();
        return Returned(guard, Answer(call, FALSE, ERROR_INVALID_PARAMETER));
    }
    if (TakeScripted(area.injectScript, scripted) && !scripted.result) {
        // Windows: after ERROR_NOT_READY the same frame is to be sent again, so nothing changed;
        // after ERROR_TIMEOUT the system has cancelled the contacts; any other refusal as the
        // assumption says.
        if (scripted.error == ERROR_TIMEOUT ||
            (scripted.error != ERROR_NOT_READY && area.assumptions.refusalCancelsContacts))
            area.pointers.clear();
        return Returned(guard, Answer(call, FALSE, scripted.error));
    }
    area.pointers.swap(next);
    area.anyFrame = true;
    area.lastFrameMs = now;
    return Returned(guard, Answer(call, TRUE, ERROR_SUCCESS));
}

int WINAPI GetSystemMetrics(int nIndex) {
    Guard guard(Mutex());
    // Windows: a DPI-unaware thread reads metrics scaled to 96 DPI.
    const Desktop desktop = ViewLocked(user32Area);
    switch (nIndex) {
    case SM_CXSCREEN:
        return desktop.primaryWidth;
    case SM_CYSCREEN:
        return desktop.primaryHeight;
    case SM_XVIRTUALSCREEN:
        return desktop.left;
    case SM_YVIRTUALSCREEN:
        return desktop.top;
    case SM_CXVIRTUALSCREEN:
        return desktop.width;
    case SM_CYVIRTUALSCREEN:
        return desktop.height;
    default:
        // Windows answers 0 for an index it does not know.
        return 0;
    }
}

DPI_AWARENESS_CONTEXT WINAPI SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT dpiContext) {
    Guard guard(Mutex());
    RequireLoadedLocked("SetThreadDpiAwarenessContext");
    const LONG_PTR wanted = reinterpret_cast<LONG_PTR>(dpiContext);
    // Windows: a context it does not know leaves the thread as it was and returns NULL.
    if (wanted > -1 || wanted < -5)
        return nullptr;
    const LONG_PTR previous = ThreadContextLocked(user32Area);
    threadAwarenessContext = wanted;
    threadAwarenessGeneration = user32Area.awarenessGeneration;
    return reinterpret_cast<DPI_AWARENESS_CONTEXT>(previous);
}
