// The simulated machine's user32: touch injection, the desktop and the DPI model, answered by
// the shared touch-injection rules (tavik_win32/touchinjection/TouchInjectionRules.h); here the
// control side: scripts, recording, counts, the clock, each thread's awareness.
#include <chrono>
#include <deque>
#include <thread>
#include <utility>

#include <tavik_win32/sim/User32.h>
#include <tavik_win32/touchinjection/TouchInjectionRules.h>

#include "DisplayState.h"
#include "MachineState.h"
#include "ModulesState.h"

namespace tavik::sim {

using namespace detail;

namespace {

using touchinjection::Answer;

// The outcomes a test scripted, one per call in order.
class ScriptedOutcomes : public touchinjection::Script {
public:
    bool Next(Answer& answer) override {
        if (outcomes.empty())
            return false;
        answer = outcomes.front();
        outcomes.pop_front();
        return true;
    }
    void Add(BOOL result, DWORD error) { outcomes.push_back(Answer{result, error}); }
    void Clear() { outcomes.clear(); }
    size_t Left() const { return outcomes.size(); }

private:
    std::deque<Answer> outcomes;
};

struct User32Area : Area {
    touchinjection::TouchInjectionRules rules;
    bool recording = true;
    double callDurationMs = 0.0;
    DpiAwareness defaultAwareness = DpiAwareness::Unaware;
    // Bumped by Reset, so that the awareness threads set before it no longer counts.
    uint64_t awarenessGeneration = 1;

    ScriptedOutcomes initializeScript;
    ScriptedOutcomes injectScript;
    std::vector<TouchInjectionCall> calls;
    TouchInjectionCounts counts;
    std::function<void(UINT32, const POINTER_TOUCH_INFO*)> injectObserver;

    void Reset() override {
        Guard guard(Mutex());
        rules.Reset();
        recording = true;
        callDurationMs = 0.0;
        defaultAwareness = DpiAwareness::Unaware;
        ++awarenessGeneration;
        initializeScript.Clear();
        injectScript.Clear();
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

void User32Area::ReportLeaks(std::vector<std::string>& leaks) {
    const double now = NowMs();
    const bool virtualTime = VirtualTime();
    Guard guard(Mutex());
    // The timing rules apply in virtual time only.
    rules.Expire(now, virtualTime);
    if (rules.ActiveCount() == 0)
        return;
    std::string text =
        "user32: " + std::to_string(rules.ActiveCount()) + " injected pointer(s) still active:";
    for (size_t i = 0; i < rules.ActiveCount(); ++i) {
        const touchinjection::ActivePointer& pointer = rules.Active(i);
        text += " " + std::to_string(pointer.pointerId) +
                (pointer.inContact ? " (in contact)" : " (hovering)");
    }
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
    return touchinjection::ReadsScaledMetrics(ThreadContextLocked(area));
}

void RequireLoadedLocked(const char* api) {
    if (User32ReferencesLocked() == 0)
        ViolationLocked(std::string(api) + " was called while user32.dll was not loaded");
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

BOOL Answered(TouchInjectionCall& call, const Answer& answer) {
    call.result = answer.result;
    call.error = answer.result ? ERROR_SUCCESS : answer.error;
    Count(user32Area.counts, call);
    if (user32Area.recording)
        user32Area.calls.push_back(std::move(call));
    if (!answer.result)
        SetLastErrorCode(answer.error);
    return answer.result;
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
    user32Area.initializeScript.Add(result, error);
}

void ScriptInjectTouchInput(BOOL result, DWORD error) {
    Guard guard(Mutex());
    user32Area.injectScript.Add(result, error);
}

size_t ScriptedInjectTouchInputLeft() {
    Guard guard(Mutex());
    return user32Area.injectScript.Left();
}

void SetTouchInjectionChecks(bool enabled) {
    Guard guard(Mutex());
    user32Area.rules.SetChecks(enabled);
}

void SetInjectTouchInputObserver(std::function<void(UINT32, const POINTER_TOUCH_INFO*)> observer) {
    Guard guard(Mutex());
    user32Area.injectObserver = std::move(observer);
}

void SetTouchInjectionTimeoutRule(bool enabled) {
    Guard guard(Mutex());
    user32Area.rules.SetTimeoutRule(enabled);
}

void SetDesktop(LONG left, LONG top, LONG width, LONG height, LONG primaryWidth,
                LONG primaryHeight) {
    Guard guard(Mutex());
    // Windows: on WM_DISPLAYCHANGE every active injected contact is cancelled.
    user32Area.rules.SetDesktop(
        touchinjection::Desktop{left, top, width, height, primaryWidth, primaryHeight});
    DesktopChangedLocked();
}

std::vector<ActiveTouchPointer> ActiveTouchPointers() {
    const double now = NowMs();
    const bool virtualTime = VirtualTime();
    Guard guard(Mutex());
    user32Area.rules.Expire(now, virtualTime);
    std::vector<ActiveTouchPointer> active;
    for (size_t i = 0; i < user32Area.rules.ActiveCount(); ++i)
        active.push_back(user32Area.rules.Active(i));
    return active;
}

void ForgetActiveTouchPointers() {
    Guard guard(Mutex());
    user32Area.rules.ForgetActive();
}

void SetTouchInjectionNotReadyRule(bool enabled) {
    Guard guard(Mutex());
    user32Area.rules.SetNotReadyRule(enabled);
}

void SetTouchInjectionAssumptions(const TouchInjectionAssumptions& assumptions) {
    Guard guard(Mutex());
    user32Area.rules.SetAssumptions(assumptions);
}

TouchInjectionAssumptions CurrentTouchInjectionAssumptions() {
    Guard guard(Mutex());
    return user32Area.rules.CurrentAssumptions();
}

void SetInjectTouchInputDuration(double ms) {
    Guard guard(Mutex());
    user32Area.callDurationMs = ms > 0.0 ? ms : 0.0;
}

void SetDisplayScale(double scale) {
    Guard guard(Mutex());
    // A change of scale is a display change: every active injected contact is cancelled.
    user32Area.rules.SetScale(scale);
}

void SetDefaultDpiAwareness(DpiAwareness awareness) {
    Guard guard(Mutex());
    user32Area.defaultAwareness = awareness;
}

namespace detail {

DesktopBounds PhysicalDesktopLocked() {
    const touchinjection::Desktop& d = user32Area.rules.PhysicalDesktop();
    return DesktopBounds{d.left, d.top, d.width, d.height, d.primaryWidth, d.primaryHeight};
}

LONG ThreadMetricLocked(LONG physical) {
    return user32Area.rules.ForCaller(physical, ThreadScaledLocked(user32Area));
}

} // namespace detail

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
    return Answered(call, area.rules.Initialize(maxCount, dwMode, area.initializeScript));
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
    // The timing rules apply in virtual time only.
    const Answer answer = area.rules.Inject(count, contacts, now, virtualTime,
                                            ThreadScaledLocked(area), area.injectScript);
    return Returned(guard, Answered(call, answer));
}

int WINAPI GetSystemMetrics(int nIndex) {
    Guard guard(Mutex());
    // Windows: a DPI-unaware thread reads metrics scaled to 96 DPI.
    return user32Area.rules.Metric(nIndex, ThreadScaledLocked(user32Area));
}

DPI_AWARENESS_CONTEXT WINAPI SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT dpiContext) {
    Guard guard(Mutex());
    RequireLoadedLocked("SetThreadDpiAwarenessContext");
    const LONG_PTR wanted = reinterpret_cast<LONG_PTR>(dpiContext);
    // Windows: a context it does not know leaves the thread as it was and returns NULL.
    if (!tavik::touchinjection::KnownDpiContext(wanted))
        return nullptr;
    const LONG_PTR previous = ThreadContextLocked(user32Area);
    threadAwarenessContext = wanted;
    threadAwarenessGeneration = user32Area.awarenessGeneration;
    return reinterpret_cast<DPI_AWARENESS_CONTEXT>(previous);
}
