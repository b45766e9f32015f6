// The simulated modules, touch injection and thread pool, where a wrong simulation would hide a
// fault of the injector.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Modules.h>
#include <tavik_win32/sim/ThreadPool.h>
#include <tavik_win32/sim/User32.h>

namespace {

bool HasEntry(const std::vector<std::string>& entries, const std::string& part) {
    for (const std::string& e : entries)
        if (e.find(part) != std::string::npos)
            return true;
    return false;
}

POINTER_TOUCH_INFO Record(UINT32 id, POINTER_FLAGS flags, LONG x = 5, LONG y = 5) {
    POINTER_TOUCH_INFO record{};
    record.pointerInfo.pointerType = PT_TOUCH;
    record.pointerInfo.pointerId = id;
    record.pointerInfo.pointerFlags = flags;
    record.pointerInfo.ptPixelLocation.x = x;
    record.pointerInfo.ptPixelLocation.y = y;
    return record;
}

constexpr POINTER_FLAGS down = POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT | POINTER_FLAG_DOWN;
constexpr POINTER_FLAGS move = POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT | POINTER_FLAG_UPDATE;
constexpr POINTER_FLAGS hover = POINTER_FLAG_INRANGE | POINTER_FLAG_UPDATE;
constexpr POINTER_FLAGS upToHover = POINTER_FLAG_INRANGE | POINTER_FLAG_UP;
constexpr POINTER_FLAGS hoverEnd = POINTER_FLAG_UPDATE;
constexpr POINTER_FLAGS up = POINTER_FLAG_UP;

// Error code of a call: ERROR_SUCCESS when it was accepted.
DWORD Inject(std::vector<POINTER_TOUCH_INFO> records) {
    SetLastError(ERROR_SUCCESS);
    if (InjectTouchInput(static_cast<UINT32>(records.size()), records.data()))
        return ERROR_SUCCESS;
    return GetLastError();
}

DWORD Initialize(UINT32 maxCount) {
    if (InitializeTouchInjection(maxCount, TOUCH_FEEDBACK_DEFAULT))
        return ERROR_SUCCESS;
    return GetLastError();
}

// Holds user32 for the test's direct calls, as a program that links it does.
class SimulatedTouchInjection : public testing::Test {
protected:
    void SetUp() override { user32 = LoadLibraryW(L"user32.dll"); }
    void TearDown() override { FreeLibrary(user32); }
    HMODULE user32 = nullptr;
};

TEST(SimulatedModules, ReferencesAreCountedAndMisuseIsAViolation) {
    HMODULE first = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    HMODULE second = LoadLibraryW(L"C:\\Windows\\System32\\USER32");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(tavik::sim::ModuleReferences(L"user32.dll"), 2U);
    EXPECT_EQ(reinterpret_cast<void (*)()>(GetProcAddress(first, "InjectTouchInput")),
              reinterpret_cast<void (*)()>(&InjectTouchInput));
    EXPECT_EQ(GetProcAddress(first, "InjectTouchInputEx"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(HasEntry(tavik::sim::Leaks(), "user32.dll still loaded: 2 reference(s) held"));

    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_TRUE(tavik::sim::Leaks().empty());
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(GetProcAddress(first, "InjectTouchInput"), nullptr);
    const auto violations = tavik::sim::TakeViolations();
    EXPECT_TRUE(HasEntry(violations, "FreeLibrary was given the handle of user32.dll after"));
    EXPECT_TRUE(HasEntry(violations, "GetProcAddress was given the handle of user32.dll after"));

    HMODULE again = LoadLibraryW(L"user32.dll");
    EXPECT_NE(again, first); // an unloaded module's handle is not handed out again
    tavik::sim::RemoveExport(L"user32.dll", "InitializeTouchInjection");
    EXPECT_EQ(GetProcAddress(again, "InitializeTouchInjection"), nullptr);
    tavik::sim::RemoveModule(L"user32.dll");
    EXPECT_EQ(LoadLibraryW(L"user32.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(tavik::sim::ModuleReferences(L"user32.dll"), 1U);
    EXPECT_TRUE(FreeLibrary(again));
    EXPECT_EQ(tavik::sim::ModuleLoads().size(), 4U);
}

TEST(SimulatedModules, CallingUser32WithoutAReferenceIsAViolation) {
    InitializeTouchInjection(1, TOUCH_FEEDBACK_DEFAULT);
    EXPECT_TRUE(HasEntry(tavik::sim::TakeViolations(),
                         "InitializeTouchInjection was called while user32.dll was not loaded"));
}

// One frame on a facility started afresh (maxCount 4) after `before`, every frame of which is
// accepted; `after` lists the pointers the system then holds.
struct Expected {
    const char* what;
    std::vector<std::vector<POINTER_TOUCH_INFO>> before;
    std::vector<POINTER_TOUCH_INFO> frame;
    DWORD error;
    std::vector<UINT32> after;
};

std::vector<UINT32> ActiveIds() {
    std::vector<UINT32> ids;
    for (const tavik::sim::ActiveTouchPointer& pointer : tavik::sim::ActiveTouchPointers())
        ids.push_back(pointer.pointerId);
    return ids;
}

TEST_F(SimulatedTouchInjection, RefusesWhatWindowsRefuses) {
    EXPECT_EQ(Inject({Record(1, hover)}), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Initialize(0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Initialize(257), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Initialize(256), ERROR_SUCCESS);
    for (const DWORD mode : {0U, 4U})
        EXPECT_FALSE(InitializeTouchInjection(4, mode)) << "mode " << mode;
    for (const DWORD mode : {TOUCH_FEEDBACK_DEFAULT, TOUCH_FEEDBACK_INDIRECT, TOUCH_FEEDBACK_NONE})
        EXPECT_TRUE(InitializeTouchInjection(4, mode)) << "mode " << mode;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(InjectTouchInput(1, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    const std::vector<POINTER_TOUCH_INFO> downAt5{Record(1, down, 5, 5)};
    const std::vector<POINTER_TOUCH_INFO> hoverAt5{Record(1, hover, 5, 5)};
    const Expected cases[] = {
        {"count 0", {}, {}, ERROR_INVALID_PARAMETER, {}},
        {"above maxCount",
         {},
         {Record(1, hover), Record(2, hover), Record(3, hover), Record(4, hover), Record(5, hover)},
         ERROR_INVALID_PARAMETER,
         {}},
        {"an id twice", {}, {Record(1, hover), Record(1, hover)}, ERROR_INVALID_PARAMETER, {}},
        {"down without in-range",
         {},
         {Record(1, POINTER_FLAG_INCONTACT | POINTER_FLAG_DOWN)},
         ERROR_INVALID_PARAMETER,
         {}},
        {"in range alone", {}, {Record(1, POINTER_FLAG_INRANGE)}, ERROR_INVALID_PARAMETER, {}},
        {"an extra bit",
         {},
         {Record(1, hover | POINTER_FLAG_PRIMARY)},
         ERROR_INVALID_PARAMETER,
         {}},
        {"down and up", {}, {Record(1, down | POINTER_FLAG_UP)}, ERROR_INVALID_PARAMETER, {}},
        {"right of the desktop", {}, {Record(1, hover, 1920, 5)}, ERROR_INVALID_PARAMETER, {}},
        {"above the desktop", {}, {Record(1, hover, 5, -1)}, ERROR_INVALID_PARAMETER, {}},
        {"the desktop's last pixel", {}, {Record(1, down, 1919, 1079)}, ERROR_SUCCESS, {1}},
        // A new pointer: down or hover only.
        {"new: down", {}, {Record(1, down)}, ERROR_SUCCESS, {1}},
        {"new: hover", {}, {Record(1, hover)}, ERROR_SUCCESS, {1}},
        {"new: move", {}, {Record(1, move)}, ERROR_INVALID_PARAMETER, {}},
        {"new: up", {}, {Record(1, up)}, ERROR_INVALID_PARAMETER, {}},
        {"new: up to hover", {}, {Record(1, upToHover)}, ERROR_INVALID_PARAMETER, {}},
        {"new: hover end", {}, {Record(1, hoverEnd)}, ERROR_INVALID_PARAMETER, {}},
        // Hovering: to contact only through DOWN.
        {"hovering: moves", {hoverAt5}, {Record(1, hover, 9, 9)}, ERROR_SUCCESS, {1}},
        {"hovering: down", {hoverAt5}, {Record(1, down, 9, 9)}, ERROR_SUCCESS, {1}},
        {"hovering: move", {hoverAt5}, {Record(1, move)}, ERROR_INVALID_PARAMETER, {}},
        {"hovering: up", {hoverAt5}, {Record(1, up)}, ERROR_INVALID_PARAMETER, {}},
        {"hovering: ends", {hoverAt5}, {Record(1, hoverEnd, 9, 9)}, ERROR_SUCCESS, {}},
        {"hovering: cancelled",
         {hoverAt5},
         {Record(1, hoverEnd | POINTER_FLAG_CANCELED)},
         ERROR_SUCCESS,
         {}},
        // In contact: to hover only through INRANGE|UP, and every UP where it was last.
        {"in contact: moves", {downAt5}, {Record(1, move, 9, 9)}, ERROR_SUCCESS, {1}},
        {"in contact: down again", {downAt5}, {Record(1, down)}, ERROR_INVALID_PARAMETER, {}},
        {"in contact: hover", {downAt5}, {Record(1, hover)}, ERROR_INVALID_PARAMETER, {}},
        {"in contact: hover end", {downAt5}, {Record(1, hoverEnd)}, ERROR_INVALID_PARAMETER, {}},
        {"in contact: up", {downAt5}, {Record(1, up, 5, 5)}, ERROR_SUCCESS, {}},
        {"in contact: up to hover", {downAt5}, {Record(1, upToHover, 5, 5)}, ERROR_SUCCESS, {1}},
        {"in contact: cancelled up",
         {downAt5},
         {Record(1, up | POINTER_FLAG_CANCELED, 5, 5)},
         ERROR_SUCCESS,
         {}},
        {"in contact: up elsewhere cancels every contact",
         {{Record(1, down, 5, 5), Record(2, down, 7, 7)}},
         {Record(1, up, 6, 5), Record(2, move, 7, 7)},
         ERROR_INVALID_PARAMETER,
         {}},
        {"in contact: up to hover elsewhere",
         {downAt5},
         {Record(1, upToHover, 5, 6)},
         ERROR_INVALID_PARAMETER,
         {}},
        {"moved, then up where it moved",
         {downAt5, {Record(1, move, 8, 8)}},
         {Record(1, up, 8, 8)},
         ERROR_SUCCESS,
         {}},
        // Every frame carries every active pointer; a refused one cancels them all.
        {"an active pointer left out",
         {{Record(1, down), Record(2, hover)}},
         {Record(1, move)},
         ERROR_INVALID_PARAMETER,
         {}},
        {"both carried",
         {{Record(1, down), Record(2, hover)}},
         {Record(1, move), Record(2, hoverEnd)},
         ERROR_SUCCESS,
         {1}},
    };
    for (const Expected& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Initialize(4), ERROR_SUCCESS);
        for (const auto& frame : c.before)
            ASSERT_EQ(Inject(frame), ERROR_SUCCESS);
        EXPECT_EQ(Inject(c.frame), c.error);
        EXPECT_EQ(ActiveIds(), c.after);
    }

    // A new initialisation starts afresh: the pointer that was down is gone.
    ASSERT_EQ(Initialize(2), ERROR_SUCCESS);
    EXPECT_EQ(Inject({Record(1, down)}), ERROR_SUCCESS);
    EXPECT_EQ(Initialize(2), ERROR_SUCCESS);
    EXPECT_EQ(Inject({Record(1, move)}), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Inject({Record(1, down)}), ERROR_SUCCESS);
    const auto calls = tavik::sim::TouchInjectionCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().kind, tavik::sim::TouchInjectionCall::Kind::Inject);
    EXPECT_EQ(calls.back().count, 1U);
    EXPECT_EQ(calls.back().contacts.size(), 1U);

    // Left active, it is a leak that the end of the test would report.
    EXPECT_TRUE(HasEntry(tavik::sim::Leaks(), "user32: 1 injected pointer(s) still active: 1"));
    EXPECT_EQ(Inject({Record(1, up)}), ERROR_SUCCESS);
    EXPECT_TRUE(tavik::sim::ActiveTouchPointers().empty());
}

// The desktop as GetSystemMetrics reports it bounds every position; changing it cancels every
// active pointer, as WM_DISPLAYCHANGE does.
TEST_F(SimulatedTouchInjection, TheDesktopBoundsPositionsAndItsChangeCancelsContacts) {
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 1080);
    EXPECT_EQ(GetSystemMetrics(SM_XVIRTUALSCREEN), 0);
    EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 1920);
    ASSERT_EQ(Initialize(4), ERROR_SUCCESS);
    EXPECT_EQ(Inject({Record(1, down, 100, 100)}), ERROR_SUCCESS);

    // A second monitor to the left of the primary one.
    tavik::sim::SetDesktop(-1920, -100, 3840, 1180, 1920, 1080);
    EXPECT_EQ(GetSystemMetrics(SM_XVIRTUALSCREEN), -1920);
    EXPECT_EQ(GetSystemMetrics(SM_YVIRTUALSCREEN), -100);
    EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 3840);
    EXPECT_EQ(GetSystemMetrics(SM_CYVIRTUALSCREEN), 1180);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
    EXPECT_TRUE(tavik::sim::ActiveTouchPointers().empty());
    EXPECT_EQ(Inject({Record(1, move, 100, 100)}), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Inject({Record(1, down, -1920, -100)}), ERROR_SUCCESS);
    EXPECT_EQ(Inject({Record(1, move, 1919, 1079)}), ERROR_SUCCESS);
    EXPECT_EQ(Inject({Record(1, move, 1920, 1079)}), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Inject({Record(1, down, -1921, 0)}), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetSystemMetrics(12345), 0);
}

// Benchmarks stamp the moment a frame reaches the system through this observer.
TEST_F(SimulatedTouchInjection, TheObserverSeesEveryInjectionCallRefusedOrNot) {
    std::vector<std::pair<UINT32, LONG>> seen;
    tavik::sim::SetInjectTouchInputObserver([&](UINT32 count, const POINTER_TOUCH_INFO* records) {
        seen.emplace_back(count,
                          records == nullptr ? -1 : records[0].pointerInfo.ptPixelLocation.x);
    });
    EXPECT_EQ(Inject({Record(1, hover)}), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Initialize(2), ERROR_SUCCESS);
    EXPECT_EQ(Inject({Record(1, down, 7, 7), Record(2, hover)}), ERROR_SUCCESS);
    EXPECT_FALSE(InjectTouchInput(0, nullptr));
    tavik::sim::SetInjectTouchInputObserver(nullptr);
    EXPECT_EQ(Inject({Record(1, down, 8, 8)}), ERROR_SUCCESS);
    EXPECT_EQ(seen, (std::vector<std::pair<UINT32, LONG>>{{1, 5}, {2, 7}, {0, -1}}));
    EXPECT_EQ(Inject({Record(1, up, 8, 8)}), ERROR_SUCCESS);
}

TEST_F(SimulatedTouchInjection, TimingRulesApplyInVirtualTime) {
    tavik::sim::SetTouchInjectionTimeoutRule(true);
    tavik::sim::SetTouchInjectionNotReadyRule(true);
    ASSERT_EQ(Initialize(10), ERROR_SUCCESS);
    // In real time the rules stay out of the way.
    EXPECT_EQ(Inject({Record(1, hover)}), ERROR_SUCCESS);
    EXPECT_EQ(Inject({Record(1, hoverEnd)}), ERROR_SUCCESS);

    tavik::sim::UseVirtualTime(true);
    tavik::sim::AdvanceMs(1);
    EXPECT_EQ(Inject({Record(1, down)}), ERROR_SUCCESS);
    EXPECT_EQ(Inject({Record(1, move)}), ERROR_NOT_READY);
    tavik::sim::AdvanceMs(0.05);
    EXPECT_EQ(Inject({Record(1, move)}), ERROR_NOT_READY);
    tavik::sim::AdvanceMs(0.06);
    EXPECT_EQ(Inject({Record(1, move)}), ERROR_SUCCESS);
    tavik::sim::AdvanceMs(99);
    EXPECT_EQ(Inject({Record(1, move)}), ERROR_SUCCESS);
    tavik::sim::AdvanceMs(100.5);
    EXPECT_EQ(Inject({Record(1, move)}), ERROR_TIMEOUT);
    // The timeout cancelled the contact.
    EXPECT_EQ(Inject({Record(1, move)}), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Inject({Record(1, down)}), ERROR_SUCCESS);
    tavik::sim::AdvanceMs(1);
    EXPECT_EQ(Inject({Record(1, up)}), ERROR_SUCCESS);
    // Nothing active: no timeout however long the pause.
    tavik::sim::AdvanceMs(5000);
    EXPECT_EQ(Inject({Record(1, down)}), ERROR_SUCCESS);
    tavik::sim::AdvanceMs(1);
    EXPECT_EQ(Inject({Record(1, up)}), ERROR_SUCCESS);
}

TEST_F(SimulatedTouchInjection, ScriptedOutcomesWithAndWithoutChecks) {
    ASSERT_EQ(Initialize(4), ERROR_SUCCESS);
    tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_NOT_READY);
    tavik::sim::ScriptInjectTouchInput(TRUE, ERROR_SUCCESS);
    tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_TIMEOUT);
    // A call the checks refuse leaves the script alone; a scripted not-ready moves no pointer,
    // a scripted time-out cancels them, as Windows does.
    EXPECT_EQ(Inject({Record(1, move)}), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Inject({Record(1, down)}), ERROR_NOT_READY);
    EXPECT_EQ(Inject({Record(1, down)}), ERROR_SUCCESS);
    EXPECT_EQ(Inject({Record(1, move)}), ERROR_TIMEOUT);
    EXPECT_EQ(Inject({Record(1, move)}), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Inject({Record(1, down)}), ERROR_SUCCESS);

    tavik::sim::ScriptInitializeTouchInjection(FALSE, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Initialize(300), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Initialize(4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Inject({Record(1, move)}), ERROR_SUCCESS); // the refused restart changed nothing
    EXPECT_EQ(Inject({Record(1, up)}), ERROR_SUCCESS);

    tavik::sim::SetTouchInjectionChecks(false);
    tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_GEN_FAILURE);
    EXPECT_EQ(Inject({}), ERROR_GEN_FAILURE);
    EXPECT_EQ(Inject({Record(9, up), Record(9, up)}), ERROR_SUCCESS);
    EXPECT_EQ(Initialize(0), ERROR_SUCCESS);
}

TEST_F(SimulatedTouchInjection, CountsEveryCallWhetherOrNotItIsRecorded) {
    ASSERT_EQ(Initialize(4), ERROR_SUCCESS);
    EXPECT_EQ(Inject({Record(1, down)}), ERROR_SUCCESS);
    tavik::sim::SetTouchInjectionRecording(false);
    tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_NOT_READY);
    tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_TIMEOUT);
    tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_GEN_FAILURE);
    EXPECT_EQ(Inject({Record(1, move)}), ERROR_NOT_READY);
    EXPECT_EQ(Inject({Record(1, move)}), ERROR_TIMEOUT);
    EXPECT_EQ(Inject({Record(1, down)}), ERROR_GEN_FAILURE);
    EXPECT_EQ(Inject({Record(1, down)}), ERROR_SUCCESS);
    EXPECT_EQ(Inject({Record(1, down)}), ERROR_INVALID_PARAMETER);
    tavik::sim::ScriptInitializeTouchInjection(FALSE, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Initialize(4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Initialize(4), ERROR_SUCCESS);
    EXPECT_EQ(Inject({Record(1, move)}), ERROR_INVALID_PARAMETER);

    const tavik::sim::TouchInjectionCounts counts = tavik::sim::TouchInjectionCounters();
    EXPECT_EQ(counts.initializeCalls, 3U);
    EXPECT_EQ(counts.initializeRefused, 1U);
    EXPECT_EQ(counts.injectCalls, 7U);
    EXPECT_EQ(counts.injectAccepted, 2U);
    EXPECT_EQ(counts.refusedNotReady, 1U);
    EXPECT_EQ(counts.refusedTimeout, 1U);
    EXPECT_EQ(counts.refusedInvalidParameter, 2U);
    EXPECT_EQ(counts.refusedAccessDenied, 0U);
    EXPECT_EQ(counts.refusedOther, 1U);
    // Only what came while recording was kept.
    EXPECT_EQ(tavik::sim::TouchInjectionCalls().size(), 2U);
    EXPECT_EQ(tavik::sim::AcceptedTouchFrames().size(), 1U);

    tavik::sim::SetTouchInjectionRecording(true);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(InjectTouchInput(1, nullptr));
    EXPECT_EQ(tavik::sim::TouchInjectionCounters().refusedInvalidParameter, 3U);
    EXPECT_EQ(tavik::sim::TouchInjectionCalls().size(), 3U);
}

std::atomic<int> callbacksRun{0};
std::atomic<std::thread::id> callbackThread{};

VOID CALLBACK CountingCallback(PTP_CALLBACK_INSTANCE instance, PVOID context) {
    EXPECT_NE(instance, nullptr);
    EXPECT_EQ(context, &callbacksRun);
    callbackThread = std::this_thread::get_id();
    ++callbacksRun;
}

TEST(SimulatedThreadPool, RunsWorkOffTheCallerAndReportsWhatIsLeft) {
    callbacksRun = 0;
    ASSERT_TRUE(TrySubmitThreadpoolCallback(&CountingCallback, &callbacksRun, nullptr));
    EXPECT_TRUE(tavik::sim::WaitForThreadPoolIdle());
    EXPECT_EQ(callbacksRun.load(), 1);
    EXPECT_NE(callbackThread.load(), std::this_thread::get_id());

    tavik::sim::PauseThreadPool();
    ASSERT_TRUE(TrySubmitThreadpoolCallback(&CountingCallback, &callbacksRun, nullptr));
    ASSERT_TRUE(TrySubmitThreadpoolCallback(&CountingCallback, &callbacksRun, nullptr));
    EXPECT_EQ(tavik::sim::ThreadPoolQueued(), 2U);
    EXPECT_FALSE(tavik::sim::WaitForThreadPoolIdle(10));
    EXPECT_TRUE(HasEntry(tavik::sim::Leaks(), "thread pool: 2 callback(s) still queued"));
    tavik::sim::ResumeThreadPool();
    EXPECT_TRUE(tavik::sim::WaitForThreadPoolIdle());
    EXPECT_EQ(callbacksRun.load(), 3);
    EXPECT_EQ(tavik::sim::ThreadPoolSubmissions(), 3U);

    tavik::sim::FailThreadPoolSubmissions(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(TrySubmitThreadpoolCallback(&CountingCallback, &callbacksRun, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    tavik::sim::FailThreadPoolSubmissions(ERROR_SUCCESS);
    int environment = 0;
    EXPECT_FALSE(TrySubmitThreadpoolCallback(&CountingCallback, &callbacksRun,
                                             reinterpret_cast<PTP_CALLBACK_ENVIRON>(&environment)));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(tavik::sim::ThreadPoolSubmissions(), 3U);
}

// Timers as Windows documents them: set, replaced, cancelled with a null due time, waited for
// with their queued callbacks cancelled, closed; in virtual time the clock waits for the pool.
std::atomic<int> timerCallbacks{0};
std::atomic<double> timerCalledAt{0.0};

VOID CALLBACK CountingTimer(PTP_CALLBACK_INSTANCE instance, PVOID context, PTP_TIMER timer) {
    EXPECT_NE(instance, nullptr);
    EXPECT_NE(timer, nullptr);
    EXPECT_EQ(context, &timerCallbacks);
    timerCalledAt = tavik::sim::NowMs();
    ++timerCallbacks;
}

FILETIME In(double ms) {
    const auto units = static_cast<unsigned long long>(-static_cast<long long>(ms * 10000.0));
    return FILETIME{static_cast<DWORD>(units & 0xFFFFFFFFULL), static_cast<DWORD>(units >> 32)};
}

TEST(SimulatedThreadPool, TimersFollowTheirDocumentedRules) {
    tavik::sim::UseVirtualTime(true);
    timerCallbacks = 0;
    PTP_TIMER timer = CreateThreadpoolTimer(&CountingTimer, &timerCallbacks, nullptr);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(tavik::sim::ThreadPoolTimersOpen(), 1U);
    const double start = tavik::sim::NowMs();
    FILETIME due = In(10);
    SetThreadpoolTimer(timer, &due, 0, 0);
    // Set again: the previous setting is replaced.
    due = In(20);
    SetThreadpoolTimer(timer, &due, 0, 0);
    tavik::sim::AdvanceMs(15);
    EXPECT_EQ(timerCallbacks.load(), 0);
    // The clock moved on only once the callback had run: it ran at its due time.
    tavik::sim::AdvanceMs(10);
    EXPECT_EQ(timerCallbacks.load(), 1);
    EXPECT_EQ(timerCalledAt.load(), start + 20);
    // A period re-arms it; a null due time stops it.
    due = In(5);
    SetThreadpoolTimer(timer, &due, 5, 0);
    tavik::sim::AdvanceMs(21);
    EXPECT_EQ(timerCallbacks.load(), 5);
    SetThreadpoolTimer(timer, nullptr, 0, 0);
    tavik::sim::AdvanceMs(50);
    EXPECT_EQ(timerCallbacks.load(), 5);
    // Due at once; queued while the pool is paused, and cancelled by the documented wait.
    tavik::sim::PauseThreadPool();
    FILETIME now{0, 0};
    SetThreadpoolTimer(timer, &now, 0, 0);
    EXPECT_EQ(tavik::sim::ThreadPoolQueued(), 1U);
    SetThreadpoolTimer(timer, nullptr, 0, 0);
    EXPECT_EQ(tavik::sim::ThreadPoolQueued(), 1U) << "one already queued still runs";
    WaitForThreadpoolTimerCallbacks(timer, TRUE);
    EXPECT_EQ(tavik::sim::ThreadPoolQueued(), 0U);
    tavik::sim::ResumeThreadPool();
    EXPECT_TRUE(tavik::sim::WaitForThreadPoolIdle());
    EXPECT_EQ(timerCallbacks.load(), 5);
    CloseThreadpoolTimer(timer);
    EXPECT_EQ(tavik::sim::ThreadPoolTimersOpen(), 0U);

    // Misuse: a timer used after it was closed, an absolute due time.
    SetThreadpoolTimer(timer, &due, 0, 0);
    PTP_TIMER other = CreateThreadpoolTimer(&CountingTimer, &timerCallbacks, nullptr);
    FILETIME absolute{0, 1};
    SetThreadpoolTimer(other, &absolute, 0, 0);
    const auto violations = tavik::sim::TakeViolations();
    EXPECT_TRUE(HasEntry(violations, "SetThreadpoolTimer was given a timer after"));
    EXPECT_TRUE(HasEntry(violations, "absolute due time"));
    EXPECT_TRUE(tavik::sim::WaitForThreadPoolIdle());
    EXPECT_TRUE(HasEntry(tavik::sim::Leaks(), "thread pool: 1 timer(s) not closed"));
    CloseThreadpoolTimer(other);

    tavik::sim::FailThreadPoolTimerCreation(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CreateThreadpoolTimer(&CountingTimer, &timerCallbacks, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

VOID CALLBACK WaitingForItself(PTP_CALLBACK_INSTANCE, PVOID, PTP_TIMER timer) {
    WaitForThreadpoolTimerCallbacks(timer, FALSE);
}

TEST(SimulatedThreadPool, ATimerCallbackWaitingForItselfIsAViolation) {
    PTP_TIMER timer = CreateThreadpoolTimer(&WaitingForItself, nullptr, nullptr);
    FILETIME now{0, 0};
    SetThreadpoolTimer(timer, &now, 0, 0);
    EXPECT_TRUE(tavik::sim::WaitForThreadPoolIdle());
    EXPECT_TRUE(HasEntry(tavik::sim::TakeViolations(),
                         "WaitForThreadpoolTimerCallbacks was called from a callback"));
    CloseThreadpoolTimer(timer);
}

// Each rule beyond Windows' documentation, on and then off.
TEST_F(SimulatedTouchInjection, EachAssumptionCanBeSwitchedOff) {
    struct Case {
        const char* name;
        bool tavik::sim::TouchInjectionAssumptions::*rule;
        std::vector<POINTER_TOUCH_INFO> before;
        std::vector<POINTER_TOUCH_INFO> frame;
        std::vector<UINT32> afterOn; // active pointers after the refused call
        DWORD errorOff;
        std::vector<UINT32> afterOff;
    };
    const std::vector<POINTER_TOUCH_INFO> down1{Record(1, down, 5, 5)};
    const Case cases[] = {
        {"a refused call cancels every contact", &tavik::sim::TouchInjectionAssumptions::refusalCancelsContacts,
         down1, {Record(1, down)}, {}, ERROR_INVALID_PARAMETER, {1}},
        {"a call leaving out an active pointer is refused",
         &tavik::sim::TouchInjectionAssumptions::everyActivePointerInEveryCall,
         {{Record(1, down), Record(2, hover)}}, {Record(1, move)}, {}, ERROR_SUCCESS, {1, 2}},
        {"a call without records is refused", &tavik::sim::TouchInjectionAssumptions::emptyCallRefused,
         {}, {}, {}, ERROR_SUCCESS, {}},
        {"an id twice is refused", &tavik::sim::TouchInjectionAssumptions::duplicateIdRefused,
         {}, {Record(1, hover), Record(1, down)}, {}, ERROR_SUCCESS, {1}},
        {"flags beyond the documented ones are refused",
         &tavik::sim::TouchInjectionAssumptions::onlyDocumentedFlags, {},
         {Record(1, hover | POINTER_FLAG_PRIMARY)}, {}, ERROR_SUCCESS, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool on : {true, false}) {
            tavik::sim::TouchInjectionAssumptions readings;
            readings.*c.rule = on;
            tavik::sim::SetTouchInjectionAssumptions(readings);
            ASSERT_EQ(Initialize(4), ERROR_SUCCESS);
            if (!c.before.empty()) {
                ASSERT_EQ(Inject(c.before), ERROR_SUCCESS);
            }
            EXPECT_EQ(Inject(c.frame), on ? ERROR_INVALID_PARAMETER : c.errorOff);
            EXPECT_EQ(ActiveIds(), on ? c.afterOn : c.afterOff);
        }
    }
    // A scripted refusal changes nothing either when refusals change nothing.
    tavik::sim::TouchInjectionAssumptions readings;
    readings.refusalCancelsContacts = false;
    tavik::sim::SetTouchInjectionAssumptions(readings);
    ASSERT_EQ(Initialize(4), ERROR_SUCCESS);
    ASSERT_EQ(Inject({Record(1, down)}), ERROR_SUCCESS);
    tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_GEN_FAILURE);
    EXPECT_EQ(Inject({Record(1, move)}), ERROR_GEN_FAILURE);
    EXPECT_EQ(ActiveIds(), std::vector<UINT32>{1});
    // A misplaced UP cancels every contact whatever the reading, as Windows documents.
    EXPECT_EQ(Inject({Record(1, up, 9, 9)}), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(ActiveIds().empty());
}

// The DPI model: an unaware thread reads scaled metrics; the thread's context is its own.
TEST_F(SimulatedTouchInjection, AnUnawareThreadReadsScaledMetrics) {
    tavik::sim::SetDesktop(-1920, 0, 3840, 1080, 1920, 1080);
    tavik::sim::SetDisplayScale(1.5);
    EXPECT_EQ(GetSystemMetrics(SM_XVIRTUALSCREEN), -1280);
    EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 2560);
    EXPECT_EQ(GetSystemMetrics(SM_CYVIRTUALSCREEN), 720);
    const DPI_AWARENESS_CONTEXT previous =
        SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    EXPECT_EQ(previous, DPI_AWARENESS_CONTEXT_UNAWARE);
    EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 3840);
    std::thread([] { EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 2560); }).join();
    EXPECT_EQ(SetThreadDpiAwarenessContext(reinterpret_cast<DPI_AWARENESS_CONTEXT>(
                  static_cast<LONG_PTR>(-9))),
              nullptr);
    EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 3840) << "an unknown context changes nothing";
    EXPECT_EQ(SetThreadDpiAwarenessContext(previous), DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    tavik::sim::SetDefaultDpiAwareness(tavik::sim::DpiAwareness::SystemAware);
    EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 2560) << "this thread set its own";
    std::thread([] { EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 3840); }).join();
    // Injection takes physical pixels; a change of scale is a display change.
    ASSERT_EQ(Initialize(4), ERROR_SUCCESS);
    EXPECT_EQ(Inject({Record(1, down, 1900, 1000)}), ERROR_SUCCESS);
    tavik::sim::SetDisplayScale(1.25);
    EXPECT_TRUE(ActiveIds().empty());
}

// The timeout rule's expiry: Windows cancels the contacts 100 ms after the last frame; the first
// call after it is answered ERROR_TIMEOUT.
TEST_F(SimulatedTouchInjection, ContactsExpireAHundredMillisecondsAfterTheLastFrame) {
    tavik::sim::SetTouchInjectionTimeoutRule(true);
    tavik::sim::UseVirtualTime(true);
    ASSERT_EQ(Initialize(4), ERROR_SUCCESS);
    EXPECT_EQ(Inject({Record(1, down)}), ERROR_SUCCESS);
    tavik::sim::AdvanceMs(100);
    EXPECT_EQ(ActiveIds(), std::vector<UINT32>{1});
    tavik::sim::AdvanceMs(1);
    EXPECT_TRUE(ActiveIds().empty());
    EXPECT_FALSE(HasEntry(tavik::sim::Leaks(), "injected pointer")) << "an expired contact";
    EXPECT_EQ(Inject({Record(1, move)}), ERROR_TIMEOUT);
    EXPECT_EQ(Inject({Record(1, down)}), ERROR_SUCCESS);
    EXPECT_EQ(Inject({Record(1, up)}), ERROR_SUCCESS);
}

// A slow system: the call takes its time outside the machine's lock, so that the pool and other
// threads go on meanwhile; in virtual time the clock moves by it.
TEST_F(SimulatedTouchInjection, ACallTakesTheTimeItIsGiven) {
    ASSERT_EQ(Initialize(4), ERROR_SUCCESS);
    tavik::sim::UseVirtualTime(true);
    tavik::sim::SetInjectTouchInputDuration(20);
    const double before = tavik::sim::NowMs();
    EXPECT_EQ(Inject({Record(1, down)}), ERROR_SUCCESS);
    EXPECT_EQ(tavik::sim::NowMs() - before, 20.0);
    tavik::sim::SetInjectTouchInputDuration(0);
    EXPECT_EQ(Inject({Record(1, up)}), ERROR_SUCCESS);
    EXPECT_EQ(tavik::sim::TouchInjectionCounters().injectReturned, 2U);
}

} // namespace
