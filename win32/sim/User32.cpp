// The simulated machine's touch injection: the facility's state, each pointer's state, the
// documented refusals, the timing rules and scripted outcomes.
#include <deque>
#include <map>
#include <set>
#include <utility>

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

    bool initialized = false;
    UINT32 maxCount = 0;
    // The active pointers: in range, in contact, or both.
    std::map<UINT32, Pointer> pointers;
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
    void ReportLeaks(std::vector<std::string>& leaks) override {
        Guard guard(Mutex());
        if (pointers.empty())
            return;
        std::string text =
            "user32: " + std::to_string(pointers.size()) + " injected pointer(s) still active:";
        for (const auto& entry : pointers)
            text += " " + std::to_string(entry.first) +
                    (entry.second.inContact ? " (in contact)" : " (hovering)");
        leaks.push_back(text);
    }
};

// Registered with the machine when the library loads, before any call can hold its lock.
User32Area& user32Area = *new User32Area();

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

// The pointer's next state after one record, in `next` (an ended pointer is erased). Windows
// documents the only transitions: INRANGE|UPDATE starts or moves a hover; INRANGE|INCONTACT|DOWN
// puts a hovering or new pointer down; INRANGE|INCONTACT|UPDATE moves a contact; INRANGE|UP lifts
// a contact back to hover; UPDATE ends a hover; UP ends a contact; CANCELED with UP or UPDATE
// cancels a pointer.
bool Advance(std::map<UINT32, Pointer>& next, const POINTER_INFO& info) {
    auto found = next.find(info.pointerId);
    const bool active = found != next.end();
    const bool inContact = active && found->second.inContact;
    const bool hovering = active && !found->second.inContact;
    const POINTER_FLAGS flags = info.pointerFlags;
    // Windows: with POINTER_FLAG_UP, ptPixelLocation must be that of the pointer's previous frame,
    // or the call fails with ERROR_INVALID_PARAMETER and every active contact is cancelled.
    if ((flags & POINTER_FLAG_UP) != 0 && inContact &&
        !SamePosition(found->second.position, info.ptPixelLocation))
        return false;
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

// Checks one frame against the pointers the system holds; `next` gets their state after it.
bool CheckFrame(const User32Area& area, UINT32 count, const POINTER_TOUCH_INFO* contacts,
                std::map<UINT32, Pointer>& next) {
    if (count == 0 || count > area.maxCount || contacts == nullptr)
        return false;
    next = area.pointers;
    std::set<UINT32> ids;
    for (UINT32 i = 0; i < count; ++i) {
        const POINTER_INFO& info = contacts[i].pointerInfo;
        if (!ids.insert(info.pointerId).second)
            return false;
        // Windows: the screen coordinates of each contact must be within the desktop.
        if (!OnDesktop(area.desktop, info.ptPixelLocation))
            return false;
        if (!Advance(next, info))
            return false;
    }
    // Windows: the records represent all contacts on the desktop. We take a frame that leaves
    // out a pointer still active as refused.
    for (const auto& entry : area.pointers)
        if (ids.count(entry.first) == 0)
            return false;
    return true;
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
    Guard guard(Mutex());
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
            return Answer(call, scripted.result, scripted.error);
        return Answer(call, TRUE, ERROR_SUCCESS);
    }

    if (!area.initialized)
        return Answer(call, FALSE, ERROR_ACCESS_DENIED);
    if (virtualTime && area.anyFrame) {
        if (area.timeoutRule && !area.pointers.empty() && now - area.lastFrameMs > timeoutMs) {
            area.pointers.clear();
            return Answer(call, FALSE, ERROR_TIMEOUT);
        }
        if (area.notReadyRule && now - area.lastFrameMs < notReadyMs)
            return Answer(call, FALSE, ERROR_NOT_READY);
    }
    std::map<UINT32, Pointer> next;
    if (!CheckFrame(area, count, contacts, next)) {
        // Windows documents the cancelling for a misplaced UP; we take every refused frame as
        // cancelling the active contacts too, so that an injector that starts its pointers
        // afresh after a refusal meets a system that holds none.
        area.pointers.clear();
        return Answer(call, FALSE, ERROR_INVALID_PARAMETER);
    }
    if (TakeScripted(area.injectScript, scripted) && !scripted.result) {
        // Windows: after ERROR_NOT_READY the same frame is to be sent again, so nothing changed;
        // after ERROR_TIMEOUT the system has cancelled the contacts, and we take any other
        // refusal as doing the same.
        if (scripted.error != ERROR_NOT_READY)
            area.pointers.clear();
        return Answer(call, FALSE, scripted.error);
    }
    area.pointers.swap(next);
    area.anyFrame = true;
    area.lastFrameMs = now;
    return Answer(call, TRUE, ERROR_SUCCESS);
}

int WINAPI GetSystemMetrics(int nIndex) {
    Guard guard(Mutex());
    const Desktop& desktop = user32Area.desktop;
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
