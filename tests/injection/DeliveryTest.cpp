// Delivery: one system call per queued frame, in order, and each refusal's handling.
#include <sstream>
#include <stdexcept>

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
    EXPECT_EQ(tavik::sim::ThreadPoolQueued(), 3U);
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
    size_t pauses; // 1 ms pauses before retries
};

TEST_F(Delivery, EachRefusalIsHandledForItsFrameAloneAndTheRestGoOut) {
    const Line notReady{LogLevel::Warn, 95,
                        L"Windows wasn't ready for a input, we will retry again"};
    const Line restarting{LogLevel::Warn, 102, L"Restarting touch injector"};
    const Refusal refusals[] = {
        {"another code: dropped",
         {ERROR_INVALID_PARAMETER},
         {},
         {"inject x=10 error 87", "inject x=20 ok", "inject x=30 ok"},
         {{LogLevel::Warn, 107, L"Unhandled error occured inside touch injector: 87"},
          {LogLevel::Warn, 108, L"The system will skip events until complete recovery"}},
         0},
        {"not ready once: the same frame again after a pause",
         {ERROR_NOT_READY},
         {},
         {"inject x=10 error 21", "inject x=10 ok", "inject x=20 ok", "inject x=30 ok"},
         {notReady},
         1},
        {"not ready throughout: a bounded number of tries, then dropped",
         {ERROR_NOT_READY, ERROR_NOT_READY, ERROR_NOT_READY, ERROR_NOT_READY, ERROR_NOT_READY},
         {},
         {"inject x=10 error 21", "inject x=10 error 21", "inject x=10 error 21",
          "inject x=10 error 21", "inject x=20 error 21", "inject x=20 ok", "inject x=30 ok"},
         {notReady, notReady, notReady, notReady, notReady},
         4},
        {"timeout: the facility restarts and the later frames go out on it",
         {ERROR_TIMEOUT},
         {},
         {"inject x=10 error 1460", "init 20 1 ok", "inject x=20 ok", "inject x=30 ok"},
         {restarting},
         0},
        {"timeout, restart refused: the later frames are still tried",
         {ERROR_SUCCESS, ERROR_TIMEOUT},
         {ERROR_ACCESS_DENIED},
         {"inject x=10 ok", "inject x=20 error 1460", "init 20 1 error 5", "inject x=30 ok"},
         {restarting, {LogLevel::Error, 104, L"Couldn't restart the touch injector"}},
         0},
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
        DeliverHoverFramesTogether(3);
        EXPECT_EQ(CallsAfterFactory(), refusal.calls);
        EXPECT_EQ(LinesOf(log, "DequeInjectionEvent"), refusal.lines);
        EXPECT_EQ(tavik::sim::SleepCalls(), std::vector<uint32_t>(refusal.pauses, 1U));
    }
}

TEST_F(Delivery, InVirtualTimeTheSystemsOwnTimingIsMet) {
    tavik::sim::UseVirtualTime(true);
    tavik::sim::SetTouchInjectionNotReadyRule(true);
    tavik::sim::SetTouchInjectionTimeoutRule(true);
    tavik::test::LogCapture log;
    // Back to back: the second frame waits a millisecond and goes out.
    EXPECT_TRUE(injector->add_touch(1, 10, 10, false));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    EXPECT_TRUE(injector->update_touch_abs(1, 20, 10, false));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    // Silent for too long with a contact down: the system cancels it and injection restarts.
    tavik::sim::AdvanceMs(150);
    EXPECT_TRUE(injector->update_touch_abs(1, 30, 10, false));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    EXPECT_EQ(CallsAfterFactory(),
              (std::vector<std::string>{"inject x=10 ok", "inject x=20 error 21", "inject x=20 ok",
                                        "inject x=30 error 1460", "init 20 1 ok"}));
    EXPECT_EQ(LinesOf(log, "DequeInjectionEvent"),
              (std::vector<Line>{
                  {LogLevel::Warn, 95, L"Windows wasn't ready for a input, we will retry again"},
                  {LogLevel::Warn, 102, L"Restarting touch injector"}}));
}

TEST_F(Delivery, AfterTheEntryPointsAreClearedQueuedFramesStayAndAreNeverSent) {
    tavik::test::LogCapture log;
    tavik::sim::PauseThreadPool();
    EXPECT_TRUE(injector->add_touch(1, 10, 10, false));
    EXPECT_TRUE(injector->inject_touches());
    EXPECT_TRUE(injector->Release()); // hands over the three closing frames, then unbinds
    EXPECT_EQ(tavik::sim::ThreadPoolQueued(), 4U);
    tavik::sim::ResumeThreadPool();
    tavik::test::Settle();
    EXPECT_TRUE(InjectCalls().empty());
    const Line unbound{LogLevel::Error, 82, L"The InjectTouchInput function wasn't initialized"};
    EXPECT_EQ(LinesOf(log, "DequeInjectionEvent"),
              (std::vector<Line>{unbound, unbound, unbound, unbound}));
}

TEST_F(Delivery, AnExceptionEndsOnlyItsOwnDelivery) {
    tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_INVALID_PARAMETER);
    orvo::pc::log::MarbleLogger::getInstance().SetSink([](const orvo::pc::log::LogRecord& r) {
        if (r.level == orvo::pc::log::LogLevel::Warn)
            throw std::runtime_error("the log is full");
    });
    DeliverHoverFramesTogether(2);
    // The delivery that failed took both frames with it; the queue lock was let go.
    EXPECT_TRUE(injector->update_touch_abs(1, 30, 10, true));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    EXPECT_EQ(CallsAfterFactory(),
              (std::vector<std::string>{"inject x=10 error 87", "inject x=30 ok"}));
}

} // namespace
