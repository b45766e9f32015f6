// Delivery: one system call per queued frame, in order, frames that wait merging where nothing is
// lost, each refusal's handling and the recovery after it, the retries on the pool timer and the
// keep-alive.
#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <tavik_win32/sim/Machine.h>

#include "support/TouchInjection.h"

namespace {

using orvo::pc::tavik::ITouchInjector;
using orvo::pc::tavik::TouchInjectorWin8;
using tavik::sim::TouchInjectionCall;
using tavik::test::Frame;
using tavik::test::InjectCalls;
using tavik::test::Line;
using tavik::test::LinesOf;
using tavik::test::LogLevel;

// Every call after the factory's initialisation, as "inject x=10 ok", "init 20 1 error 5".
std::vector<std::string> CallsAfterFactory() {
    std::vector<std::string> described;
    const auto calls = tavik::sim::TouchInjectionCalls();
    for (size_t i = 1; i < calls.size(); ++i) {
        const TouchInjectionCall& call = calls[i];
        std::ostringstream text;
        if (call.kind == TouchInjectionCall::Kind::Initialize)
            text << "init " << call.maxCount << " " << call.mode;
        else
            text << "inject x="
                 << (call.contacts.empty() ? -1 : call.contacts[0].pointerInfo.ptPixelLocation.x);
        if (call.result)
            text << " ok";
        else
            text << " error " << call.error;
        described.push_back(text.str());
    }
    return described;
}

// In virtual time: retries and keep-alives come when the test moves the clock.
class Delivery : public testing::Test {
protected:
    void SetUp() override {
        tavik::sim::UseVirtualTime(true);
        injector = TouchInjectorWin8::InitializeWin8TouchInjector();
        ASSERT_TRUE(injector);
    }

    TouchInjectorWin8& Counts() { return static_cast<TouchInjectorWin8&>(*injector); }

    // Queues hovering frames at x = 10, 20, ... before any delivery runs, then lets them run.
    void DeliverHoverFramesTogether(int frames) {
        tavik::sim::PauseThreadPool();
        EXPECT_TRUE(injector->add_touch(1, 10, 10, true));
        for (int i = 1; i <= frames; ++i) {
            EXPECT_TRUE(injector->update_touch_abs(1, 10 * i, 10, true));
            EXPECT_TRUE(injector->inject_touches());
        }
        tavik::sim::ResumeThreadPool();
        tavik::test::Settle();
    }

    std::shared_ptr<ITouchInjector> injector;
};

TEST_F(Delivery, FramesQueuedTogetherReachTheSystemOneCallEachInOrder) {
    tavik::test::LogCapture log;
    tavik::sim::PauseThreadPool();
    EXPECT_TRUE(injector->add_touch(1, 10, 10, false));
    EXPECT_TRUE(injector->inject_touches());
    EXPECT_TRUE(injector->update_touch(1, 5, 0, false));
    EXPECT_TRUE(injector->add_touch(2, 300, 300, false));
    EXPECT_TRUE(injector->inject_touches());
    EXPECT_TRUE(injector->remove_touch(1));
    EXPECT_TRUE(injector->inject_touches());
    // One delivery takes every frame handed over while it is submitted or running.
    EXPECT_EQ(tavik::sim::ThreadPoolQueued(), 1U);
    tavik::sim::ResumeThreadPool();
    tavik::test::Settle();
    const std::vector<Frame> expected = {
        {{1, 0x10006U, 10, 10}},
        {{1, 0x20006U, 15, 10}, {2, 0x10006U, 300, 300}},
        {{1, 0x40000U, 15, 10}, {2, 0x20006U, 300, 300}},
    };
    EXPECT_EQ(InjectCalls(), expected);
    EXPECT_EQ(tavik::test::AcceptedFrames(), expected);
    // The deliveries that found the queue empty called nothing and said nothing.
    EXPECT_TRUE(LinesOf(log, "DequeInjectionEvent").empty());
}

// Frames that wait for the system merge where nothing is lost: moves join the frame before;
// a touch-down keeps its position, and a lift and a new touch of the same contact stay apart.
TEST_F(Delivery, FramesThatWaitMergeWhereNothingIsLost) {
    struct Case {
        const char* name;
        std::function<void(ITouchInjector&)> host; // handed over while the pool is paused
        std::vector<Frame> calls;
    };
    const Case cases[] = {
        {"moves of a contact down join into one frame",
         [](ITouchInjector& i) {
             for (int x = 11; x <= 15; ++x) {
                 i.update_touch_abs(1, x, 10, false);
                 i.inject_touches();
             }
         },
         {{{1, 0x20006U, 15, 10}}}},
        {"a touch-down keeps its place; the moves after it join",
         [](ITouchInjector& i) {
             i.add_touch(2, 50, 50, false);
             i.inject_touches();
             i.update_touch_abs(2, 60, 50, false);
             i.inject_touches();
             i.update_touch_abs(2, 70, 50, false);
             i.inject_touches();
         },
         {{{1, 0x20006U, 10, 10}, {2, 0x10006U, 50, 50}},
          {{1, 0x20006U, 10, 10}, {2, 0x20006U, 70, 50}}}},
        {"a lift and the next touch of the same contact stay apart",
         [](ITouchInjector& i) {
             i.remove_touch(1);
             i.inject_touches();
             i.add_touch(1, 10, 10, false);
             i.inject_touches();
             i.update_touch_abs(1, 12, 10, false);
             i.inject_touches();
         },
         {{{1, 0x40000U, 10, 10}}, {{1, 0x10006U, 10, 10}}, {{1, 0x20006U, 12, 10}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        injector.reset();
        tavik::test::Settle();
        tavik::sim::Reset();
        tavik::sim::UseVirtualTime(true);
        injector = TouchInjectorWin8::InitializeWin8TouchInjector();
        ASSERT_TRUE(injector);
        EXPECT_TRUE(injector->add_touch(1, 10, 10, false));
        EXPECT_TRUE(injector->inject_touches());
        tavik::test::Settle();
        const size_t before = InjectCalls().size();
        tavik::sim::PauseThreadPool();
        c.host(*injector);
        tavik::sim::ResumeThreadPool();
        tavik::test::Settle();
        const std::vector<Frame> calls = InjectCalls();
        EXPECT_EQ(std::vector<Frame>(calls.begin() + static_cast<std::ptrdiff_t>(before),
                                     calls.end()),
                  c.calls);
        EXPECT_EQ(Counts().FramesAccepted(), Counts().FramesHandedOver());
        EXPECT_TRUE(injector->Release());
    }
}

struct Refusal {
    const char* name;
    std::vector<DWORD> injectErrors;     // scripted answers of the next calls that pass
    std::vector<DWORD> initializeErrors; // scripted refusals of the restarts
    std::vector<std::string> calls;
    std::vector<Line> lines;
    bool retried; // the frame went out on the pool timer
};

// A frame with a contact going down meets each refusal: it is never lost, only late.
TEST_F(Delivery, EachRefusalIsMetAndTheFrameStillGoesOut) {
    const Line notReady{LogLevel::Warn, 95,
                        L"Windows wasn't ready for a input, we will retry again"};
    const Line restarting{LogLevel::Warn, 102, L"Restarting touch injector"};
    const Line restartFailed{LogLevel::Error, 104, L"Couldn't restart the touch injector"};
    const Line unhandled{LogLevel::Warn, 107, L"Unhandled error occured inside touch injector: 87"};
    const Line skipping{LogLevel::Warn, 108,
                        L"The system will skip events until complete recovery"};
    const Refusal refusals[] = {
        {"another code: the same frame again at once",
         {ERROR_INVALID_PARAMETER},
         {},
         {"inject x=10 error 87", "inject x=10 ok"},
         {unhandled, skipping},
         false},
        {"another code twice: then started afresh",
         {ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
         {},
         {"inject x=10 error 87", "inject x=10 error 87", "inject x=10 ok"},
         {unhandled, skipping},
         false},
        {"another code three times: later, on the timer",
         {ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
         {},
         {"inject x=10 error 87", "inject x=10 error 87", "inject x=10 error 87",
          "inject x=10 ok"},
         {unhandled, skipping},
         true},
        {"not ready once: the same frame again after a pause",
         {ERROR_NOT_READY},
         {},
         {"inject x=10 error 21", "inject x=10 ok"},
         {notReady},
         false},
        {"not ready throughout: four tries, then the timer, one line",
         {ERROR_NOT_READY, ERROR_NOT_READY, ERROR_NOT_READY, ERROR_NOT_READY, ERROR_NOT_READY,
          ERROR_NOT_READY},
         {},
         {"inject x=10 error 21", "inject x=10 error 21", "inject x=10 error 21",
          "inject x=10 error 21", "inject x=10 error 21", "inject x=10 error 21",
          "inject x=10 ok"},
         {notReady},
         true},
        {"timeout: the facility restarts and the same frame goes out again",
         {ERROR_TIMEOUT},
         {},
         {"inject x=10 error 1460", "init 20 1 ok", "inject x=10 ok"},
         {restarting},
         false},
        {"timeout, restart refused: tried again on the timer",
         {ERROR_TIMEOUT},
         {ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
         {"inject x=10 error 1460", "init 20 1 error 5", "init 20 1 error 5", "init 20 1 ok",
          "inject x=10 ok"},
         {restarting, restartFailed},
         true},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        injector.reset();
        tavik::test::Settle();
        tavik::sim::Reset();
        tavik::sim::UseVirtualTime(true);
        injector = TouchInjectorWin8::InitializeWin8TouchInjector();
        ASSERT_TRUE(injector);
        for (const DWORD error : refusal.injectErrors)
            tavik::sim::ScriptInjectTouchInput(error == ERROR_SUCCESS ? TRUE : FALSE, error);
        for (const DWORD error : refusal.initializeErrors)
            tavik::sim::ScriptInitializeTouchInjection(FALSE, error);
        tavik::test::LogCapture log;
        EXPECT_TRUE(injector->add_touch(1, 10, 10, false));
        EXPECT_TRUE(injector->inject_touches());
        tavik::test::Settle();
        const size_t atOnce = CallsAfterFactory().size();
        // The retries back off from 1 ms; 40 ms let several come, within the system's expiry.
        tavik::sim::AdvanceMs(40);
        EXPECT_EQ(CallsAfterFactory(), refusal.calls);
        EXPECT_EQ(atOnce < refusal.calls.size(), refusal.retried);
        EXPECT_EQ(LinesOf(log, "DequeInjectionEvent"), refusal.lines);
        // A retry waits by the performance counter or on the pool timer, never with a Sleep
        // (whose tick is 15.6 ms on Windows).
        EXPECT_TRUE(tavik::sim::SleepCalls().empty());
        EXPECT_EQ(Counts().FramesAccepted(), 1U);
        EXPECT_EQ(Counts().FramesAcceptedAfterRetry(), 1U);
        EXPECT_EQ(Counts().Refusals(), refusal.injectErrors.size());
        EXPECT_TRUE(injector->Release());
        EXPECT_TRUE(tavik::sim::ActiveTouchPointers().empty());
    }
}

TEST_F(Delivery, InVirtualTimeTheSystemsOwnTimingIsMet) {
    tavik::sim::SetTouchInjectionNotReadyRule(true);
    tavik::sim::SetTouchInjectionTimeoutRule(true);
    tavik::test::LogCapture log;
    // Back to back: the second frame waits a tenth of a millisecond and goes out.
    EXPECT_TRUE(injector->add_touch(1, 10, 10, false));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    EXPECT_TRUE(injector->update_touch_abs(1, 20, 10, false));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    // A host that goes quiet: the keep-alive holds the contact for 500 ms, then the system
    // expires it; the next frame meets the time-out, injection restarts, and the contact goes
    // down afresh.
    tavik::sim::AdvanceMs(700);
    EXPECT_TRUE(tavik::sim::ActiveTouchPointers().empty()) << "expired";
    EXPECT_TRUE(injector->update_touch_abs(1, 30, 10, false));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    const std::vector<std::string> calls = CallsAfterFactory();
    ASSERT_GE(calls.size(), 6U);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
              (std::vector<std::string>{"inject x=10 ok", "inject x=20 error 21",
                                        "inject x=20 ok"}));
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"inject x=30 error 1460", "init 20 1 ok",
                                        "inject x=30 ok"}));
    EXPECT_EQ(Counts().KeepAliveFrames(), calls.size() - 6);
    EXPECT_GE(Counts().KeepAliveFrames(), 9U);
    EXPECT_EQ(tavik::test::AcceptedFrames().back(), (Frame{{1, 0x10006U, 30, 10}}));
    EXPECT_EQ(LinesOf(log, "DequeInjectionEvent"),
              (std::vector<Line>{
                  {LogLevel::Warn, 95, L"Windows wasn't ready for a input, we will retry again"},
                  {LogLevel::Warn, 102, L"Restarting touch injector"}}));
    EXPECT_EQ(Counts().Restarts(), 1U);
    injector.reset(); // its closing frame meets the not-ready rule: a line of this capture
}

// A not-ready storm of almost 100 ms while a contact is held: the retries (four calls each) back
// off 1, 2, 4, ... ms up to 32 ms and no further, so the frame goes out at 95 ms, before the
// system expires the contact, 100 ms after the last call it accepted. (A storm longer than that
// expires the contacts whatever the injector does; they then go down afresh.)
TEST_F(Delivery, RetriesBackOffInsideTheSystemsExpiry) {
    tavik::sim::SetTouchInjectionTimeoutRule(true);
    tavik::test::LogCapture log; // the storm's line
    EXPECT_TRUE(injector->add_touch(1, 10, 10, false));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    constexpr int storm = 28; // seven tries: at 0, 1, 3, 7, 15, 31 and 63 ms
    for (int i = 0; i < storm; ++i)
        tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_NOT_READY);
    EXPECT_TRUE(injector->update_touch_abs(1, 20, 10, false));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    for (int ms = 0; ms < 2000 && Counts().FramesAccepted() < 2; ++ms)
        tavik::sim::AdvanceMs(1);
    const std::vector<TouchInjectionCall> calls = tavik::sim::TouchInjectionCalls();
    double longestGap = 0;
    for (size_t i = 2; i < calls.size(); ++i)
        longestGap = std::max(longestGap, calls[i].atMs - calls[i - 1].atMs);
    EXPECT_LE(longestGap, 32.0 + 1.0);
    EXPECT_EQ(Counts().RefusalsNotReady(), static_cast<uint64_t>(storm));
    EXPECT_EQ(Counts().RefusalsTimeout(), 0U) << "the contact expired during the storm";
    EXPECT_EQ(Counts().Restarts(), 0U);
    EXPECT_EQ(tavik::test::AcceptedFrames().back(), (Frame{{1, 0x20006U, 20, 10}}));
    EXPECT_TRUE(injector->Release());
    EXPECT_TRUE(tavik::sim::ActiveTouchPointers().empty());
}

// While the host holds a contact and says nothing, the last frame goes out again every 50 ms, for
// 500 ms after the host's last frame; a host that injects often enough never sees one.
TEST_F(Delivery, KeepAliveHoldsAContactForABoundedTimeAfterTheHostsLastFrame) {
    tavik::sim::SetTouchInjectionTimeoutRule(true);
    tavik::test::LogCapture log; // Release meets the expired contacts: a time-out and a restart
    EXPECT_TRUE(injector->add_touch(1, 10, 10, false));
    EXPECT_TRUE(injector->add_touch(2, 20, 20, true));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    for (int frame = 0; frame < 20; ++frame) {
        tavik::sim::AdvanceMs(45);
        EXPECT_TRUE(injector->update_touch(1, 1, 0, false));
        EXPECT_TRUE(injector->inject_touches());
        tavik::test::Settle();
    }
    EXPECT_EQ(Counts().KeepAliveFrames(), 0U) << "a host injecting every 45 ms";
    const size_t before = InjectCalls().size();
    tavik::sim::AdvanceMs(1000);
    const std::vector<Frame> calls = InjectCalls();
    // At 50, 100, ... 450 ms: nine; the system then expires the contacts.
    ASSERT_EQ(calls.size() - before, 9U);
    for (size_t i = before; i < calls.size(); ++i)
        EXPECT_EQ(calls[i], (Frame{{1, 0x20006U, 30, 10}, {2, 0x20002U, 20, 20}}));
    EXPECT_EQ(Counts().KeepAliveFrames(), 9U);
    EXPECT_TRUE(tavik::sim::ActiveTouchPointers().empty());
    EXPECT_TRUE(injector->Release());
}

// After each incident every later frame is accepted, and the contacts go on.
TEST_F(Delivery, EveryFrameAfterAnIncidentIsAccepted) {
    struct Incident {
        const char* name;
        std::function<void()> happen;
        size_t refusedCalls;
    };
    const Incident incidents[] = {
        {"a host quiet past the keep-alive: time-out, restart accepted",
         [] { tavik::sim::AdvanceMs(700); }, 1},
        {"a host quiet past the keep-alive: time-out, restart refused once",
         [] {
             tavik::sim::ScriptInitializeTouchInjection(FALSE, ERROR_ACCESS_DENIED);
             tavik::sim::AdvanceMs(700);
         },
         1},
        {"a display change while fingers are down",
         [] { tavik::sim::SetDesktop(-1920, 0, 3840, 1080, 1920, 1080); }, 0},
        // Unseen by the injector: its frame is refused, so is the same frame again (the system
        // did change), then the contacts start afresh.
        {"a display change that keeps the desktop's bounds",
         [] { tavik::sim::SetDesktop(0, 0, 1920, 1080, 1920, 1080); }, 2},
        {"a display change and back", [] {
             tavik::sim::SetDesktop(0, 0, 1280, 720, 1280, 720);
             tavik::sim::SetDesktop(0, 0, 1920, 1080, 1920, 1080);
         },
         2},
        {"another refusal", [] { tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_GEN_FAILURE); },
         2},
    };
    for (const Incident& incident : incidents) {
        SCOPED_TRACE(incident.name);
        injector.reset();
        tavik::test::Settle();
        tavik::sim::Reset();
        tavik::sim::UseVirtualTime(true);
        tavik::sim::SetTouchInjectionTimeoutRule(true);
        injector = TouchInjectorWin8::InitializeWin8TouchInjector();
        ASSERT_TRUE(injector);
        tavik::test::LogCapture log;
        EXPECT_TRUE(injector->add_touch(1, 100, 100, false));
        EXPECT_TRUE(injector->add_touch(2, 200, 200, true));
        EXPECT_TRUE(injector->inject_touches());
        tavik::test::Settle();
        incident.happen();
        // The frames after it: moves, a lift to hover, a touch-down, an end; 5 ms apart.
        for (int step = 0; step < 8; ++step) {
            EXPECT_TRUE(injector->update_touch(1, 1, 0, step == 3));
            EXPECT_TRUE(injector->update_touch(2, 0, 1, step < 5));
            if (step == 7) {
                EXPECT_TRUE(injector->remove_touch(2));
            }
            EXPECT_TRUE(injector->inject_touches());
            tavik::test::Settle();
            tavik::sim::AdvanceMs(5);
        }
        EXPECT_TRUE(injector->Release());
        const tavik::sim::TouchInjectionCounts counts = tavik::sim::TouchInjectionCounters();
        EXPECT_EQ(counts.injectCalls - counts.injectAccepted, incident.refusedCalls);
        EXPECT_EQ(Counts().Refusals(), incident.refusedCalls);
        EXPECT_EQ(Counts().FramesAccepted(), Counts().FramesHandedOver());
        EXPECT_TRUE(tavik::sim::ActiveTouchPointers().empty());
        // One incident, a bounded handful of lines.
        EXPECT_LE(LinesOf(log, "DequeInjectionEvent").size(), 2U);
    }
}

// Release waits until its closing frame has been delivered, then unbinds: nothing is left queued
// and nothing is refused for want of an entry point.
TEST_F(Delivery, ReleaseDeliversEverythingHandedOverBeforeIt) {
    tavik::test::LogCapture log;
    EXPECT_TRUE(injector->add_touch(1, 10, 10, false));
    EXPECT_TRUE(injector->inject_touches());
    EXPECT_TRUE(injector->update_touch_abs(1, 12, 10, false));
    EXPECT_TRUE(injector->inject_touches());
    EXPECT_TRUE(injector->Release());
    EXPECT_EQ(InjectCalls(),
              (std::vector<Frame>{
                  {{1, 0x10006U, 10, 10}}, {{1, 0x20006U, 12, 10}}, {{1, 0x40000U, 12, 10}}}));
    EXPECT_TRUE(LinesOf(log, "DequeInjectionEvent").empty());
    EXPECT_EQ(Counts().FramesHandedOver(), 3U);
    EXPECT_EQ(Counts().FramesAccepted(), 3U);
    EXPECT_EQ(Counts().FramesDropped(), 0U);
}

// A slow system: every InjectTouchInput call takes 20 ms. The host's calls go on meanwhile, in
// real time: hand-overs and table operations return while the system call is under way.
TEST(SlowSystem, HandOversNeverWaitForTheSystemCall) {
    std::shared_ptr<ITouchInjector> injector = TouchInjectorWin8::InitializeWin8TouchInjector();
    ASSERT_TRUE(injector);
    tavik::sim::SetInjectTouchInputDuration(20);
    std::atomic<bool> calling{false};
    tavik::sim::SetInjectTouchInputObserver(
        [&](UINT32, const POINTER_TOUCH_INFO*) { calling = true; });
    EXPECT_TRUE(injector->add_touch(1, 10, 10, false));
    EXPECT_TRUE(injector->inject_touches());
    while (!calling.load())
        std::this_thread::yield();
    // The first call is under way for 20 ms; count what returns before it does.
    size_t returned = 0;
    for (int x = 11; tavik::sim::TouchInjectionCounters().injectReturned == 0 && x < 100000; ++x) {
        EXPECT_TRUE(injector->update_touch_abs(1, x % 1900, 10, false));
        EXPECT_TRUE(injector->inject_touches());
        EXPECT_FALSE(injector->add_touch(1, 5, 5, false));
        ++returned;
    }
    EXPECT_GT(returned, 1U) << "a hand-over waited for the system's call";
    tavik::sim::SetInjectTouchInputObserver(nullptr);
    tavik::sim::SetInjectTouchInputDuration(0);
    EXPECT_TRUE(injector->Release());
    EXPECT_TRUE(tavik::sim::ActiveTouchPointers().empty());
}

// The lines of a delivery are written once it has let go of the injector, so a logger that
// throws loses only its own lines and the frames go on.
TEST_F(Delivery, ALoggerThatThrowsLosesOnlyItsLines) {
    tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_INVALID_PARAMETER);
    orvo::pc::log::MarbleLogger::getInstance().SetSink([](const orvo::pc::log::LogRecord& r) {
        if (r.level == orvo::pc::log::LogLevel::Warn)
            throw std::runtime_error("the log is full");
    });
    DeliverHoverFramesTogether(2);
    EXPECT_TRUE(injector->update_touch_abs(1, 30, 10, true));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    EXPECT_EQ(CallsAfterFactory(),
              (std::vector<std::string>{"inject x=10 error 87", "inject x=10 ok", "inject x=20 ok",
                                        "inject x=30 ok"}));
}

} // namespace
