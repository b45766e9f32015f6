// Delivery: one system call per queued frame, in order, each refusal's handling, and the recovery
// after it.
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

class Delivery : public testing::Test {
protected:
    void SetUp() override {
        injector = TouchInjectorWin8::InitializeWin8TouchInjector();
        ASSERT_TRUE(injector);
    }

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

struct Refusal {
    const char* name;
    std::vector<DWORD> injectErrors;     // scripted refusals of the next calls that pass
    std::vector<DWORD> initializeErrors; // scripted refusals of the restarts
    std::vector<std::string> calls;
    std::vector<Line> lines;
};

TEST_F(Delivery, EachRefusalIsHandledForItsFrameAloneAndTheRestGoOut) {
    const Line notReady{LogLevel::Warn, 95,
                        L"Windows wasn't ready for a input, we will retry again"};
    const Line restarting{LogLevel::Warn, 102, L"Restarting touch injector"};
    const Line restartFailed{LogLevel::Error, 104, L"Couldn't restart the touch injector"};
    const Refusal refusals[] = {
        {"another code: dropped",
         {ERROR_INVALID_PARAMETER},
         {},
         {"inject x=10 error 87", "inject x=20 ok", "inject x=30 ok"},
         {{LogLevel::Warn, 107, L"Unhandled error occured inside touch injector: 87"},
          {LogLevel::Warn, 108, L"The system will skip events until complete recovery"}}},
        {"not ready once: the same frame again after a pause",
         {ERROR_NOT_READY},
         {},
         {"inject x=10 error 21", "inject x=10 ok", "inject x=20 ok", "inject x=30 ok"},
         {notReady}},
        {"not ready throughout: a bounded number of tries, then dropped",
         {ERROR_NOT_READY, ERROR_NOT_READY, ERROR_NOT_READY, ERROR_NOT_READY, ERROR_NOT_READY},
         {},
         {"inject x=10 error 21", "inject x=10 error 21", "inject x=10 error 21",
          "inject x=10 error 21", "inject x=20 error 21", "inject x=20 ok", "inject x=30 ok"},
         {notReady, notReady, notReady, notReady, notReady}},
        {"timeout: the facility restarts and the same frame goes out again",
         {ERROR_TIMEOUT},
         {},
         {"inject x=10 error 1460", "init 20 1 ok", "inject x=10 ok", "inject x=20 ok",
          "inject x=30 ok"},
         {restarting}},
        {"timeout, restart refused: tried again before the next frame",
         {ERROR_SUCCESS, ERROR_TIMEOUT},
         {ERROR_ACCESS_DENIED},
         {"inject x=10 ok", "inject x=20 error 1460", "init 20 1 error 5", "init 20 1 ok",
          "inject x=30 ok"},
         {restarting, restartFailed}},
        {"timeout, restart refused twice: an error each time, then the frames go out",
         {ERROR_TIMEOUT},
         {ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
         {"inject x=10 error 1460", "init 20 1 error 5", "init 20 1 error 5", "init 20 1 ok",
          "inject x=30 ok"},
         {restarting, restartFailed, restartFailed}},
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
        const double before = tavik::sim::NowMs();
        DeliverHoverFramesTogether(3);
        EXPECT_EQ(CallsAfterFactory(), refusal.calls);
        EXPECT_EQ(LinesOf(log, "DequeInjectionEvent"), refusal.lines);
        // A retry waits by the performance counter, as briefly as the system asks, never with a
        // Sleep (whose tick is 15.6 ms on Windows).
        EXPECT_TRUE(tavik::sim::SleepCalls().empty());
        size_t retries = 0;
        for (const Line& line : refusal.lines)
            retries += line.line == 95 && retries < 3 ? 1 : 0;
        EXPECT_GE(tavik::sim::NowMs() - before, 0.1 * static_cast<double>(retries));
        EXPECT_LT(tavik::sim::NowMs() - before, 0.2 * static_cast<double>(retries) + 0.01);
    }
}

TEST_F(Delivery, InVirtualTimeTheSystemsOwnTimingIsMet) {
    tavik::sim::UseVirtualTime(true);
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
    // Silent for too long with a contact down: the system cancels it, injection restarts, and
    // the frame goes out again with the contact down afresh.
    tavik::sim::AdvanceMs(150);
    EXPECT_TRUE(injector->update_touch_abs(1, 30, 10, false));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    EXPECT_EQ(
        CallsAfterFactory(),
        (std::vector<std::string>{"inject x=10 ok", "inject x=20 error 21", "inject x=20 ok",
                                  "inject x=30 error 1460", "init 20 1 ok", "inject x=30 ok"}));
    EXPECT_EQ(tavik::test::AcceptedFrames().back(), (Frame{{1, 0x10006U, 30, 10}}));
    EXPECT_EQ(LinesOf(log, "DequeInjectionEvent"),
              (std::vector<Line>{
                  {LogLevel::Warn, 95, L"Windows wasn't ready for a input, we will retry again"},
                  {LogLevel::Warn, 102, L"Restarting touch injector"}}));
}

// After each incident every later frame is accepted, and the contacts go on.
TEST_F(Delivery, EveryFrameAfterAnIncidentIsAccepted) {
    struct Incident {
        const char* name;
        std::function<void()> happen;
        size_t refusedCalls;
    };
    const Incident incidents[] = {
        {"a stall: time-out, restart accepted", [] { tavik::sim::AdvanceMs(150); }, 1},
        {"a stall: time-out, restart refused once",
         [] {
             tavik::sim::ScriptInitializeTouchInjection(FALSE, ERROR_ACCESS_DENIED);
             tavik::sim::AdvanceMs(150);
         },
         1},
        {"a display change while fingers are down",
         [] { tavik::sim::SetDesktop(-1920, 0, 3840, 1080, 1920, 1080); }, 0},
        {"another refusal", [] { tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_GEN_FAILURE); },
         1},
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
}

// A lift still queued when Release comes may yet be dropped after its not-ready retries: the
// closing frame then ends the pointer the system still holds.
TEST_F(Delivery, ReleaseEndsAPointerWhoseQueuedLiftWasDropped) {
    tavik::sim::UseVirtualTime(true);
    tavik::sim::ScriptInjectTouchInput(TRUE, ERROR_SUCCESS);
    for (int i = 0; i < 4; ++i)
        tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_NOT_READY);
    tavik::sim::PauseThreadPool();
    EXPECT_TRUE(injector->add_touch(1, 5, 5, false));
    EXPECT_TRUE(injector->inject_touches());
    EXPECT_TRUE(injector->remove_touch(1));
    EXPECT_TRUE(injector->inject_touches());
    std::thread releaser([this] { injector->Release(); });
    while (tavik::sim::ThreadPoolQueued() < 1U)
        std::this_thread::yield();
    tavik::sim::ResumeThreadPool();
    releaser.join();
    EXPECT_EQ(InjectCalls(), (std::vector<Frame>{{{1, 0x10006U, 5, 5}},
                                                 {{1, 0x40000U, 5, 5}},
                                                 {{1, 0x40000U, 5, 5}},
                                                 {{1, 0x40000U, 5, 5}},
                                                 {{1, 0x40000U, 5, 5}},
                                                 {{1, 0x40000U, 5, 5}}}));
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
    EXPECT_EQ(CallsAfterFactory(), (std::vector<std::string>{"inject x=10 error 87",
                                                             "inject x=20 ok", "inject x=30 ok"}));
}

} // namespace
