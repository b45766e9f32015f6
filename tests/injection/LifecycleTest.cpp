// The factory, Release and destruction: binding user32, the module reference, closing frames.
#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <thread>

#include "orvo/pc/platform/ErrorHelper.h"
#include "support/TouchInjection.h"

namespace {

using orvo::pc::tavik::ITouchInjector;
using orvo::pc::tavik::TouchInjectorWin8;
using tavik::test::Frame;
using tavik::test::InjectCalls;
using tavik::test::Line;
using tavik::test::LinesOf;
using tavik::test::LogLevel;

size_t User32References() {
    return tavik::sim::ModuleReferences(L"user32.dll");
}

TEST(Factory, BindsUser32FromTheSystemDirectoryAndInitialisesTwentyContacts) {
    tavik::test::LogCapture log;
    std::shared_ptr<ITouchInjector> injector = TouchInjectorWin8::InitializeWin8TouchInjector();
    ASSERT_TRUE(injector);
    const auto loads = tavik::sim::ModuleLoads();
    ASSERT_EQ(loads.size(), 1U);
    EXPECT_EQ(loads[0].api, "LoadLibraryExW");
    EXPECT_EQ(loads[0].name, L"user32.dll");
    EXPECT_EQ(loads[0].flags, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const auto calls = tavik::sim::TouchInjectionCalls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].kind, tavik::sim::TouchInjectionCall::Kind::Initialize);
    EXPECT_EQ(calls[0].maxCount, 20U);
    EXPECT_EQ(calls[0].mode, TOUCH_FEEDBACK_DEFAULT);
    EXPECT_EQ(User32References(), 1U);
    EXPECT_TRUE(injector->inject_touches());
    EXPECT_EQ(tavik::sim::ThreadPoolSubmissions(), 0U);
    // Twenty contacts go out in one frame; the system would refuse a twenty-first.
    for (int id = 0; id < 20; ++id)
        EXPECT_TRUE(injector->add_touch(id, id + 1, 1, true));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    EXPECT_EQ(tavik::test::AcceptedFrames().size(), 1U);
    EXPECT_TRUE(log.Records().empty());
    injector.reset();
    EXPECT_EQ(User32References(), 0U);
}

struct FactoryFailure {
    const char* name;
    void (*arrange)();
    bool initialises;
};

TEST(Factory, FailsWithAnEmptyPointerAndGivesTheModuleBack) {
    const FactoryFailure failures[] = {
        {"no user32", [] { tavik::sim::RemoveModule(L"user32.dll"); }, false},
        {"no InitializeTouchInjection",
         [] { tavik::sim::RemoveExport(L"user32.dll", "InitializeTouchInjection"); }, false},
        {"no InjectTouchInput", [] { tavik::sim::RemoveExport(L"user32.dll", "InjectTouchInput"); },
         false},
        {"initialisation refused",
         [] { tavik::sim::ScriptInitializeTouchInjection(FALSE, ERROR_ACCESS_DENIED); }, true},
    };
    for (const FactoryFailure& failure : failures) {
        SCOPED_TRACE(failure.name);
        tavik::sim::Reset();
        failure.arrange();
        tavik::test::LogCapture log;
        EXPECT_FALSE(TouchInjectorWin8::InitializeWin8TouchInjector());
        EXPECT_EQ(User32References(), 0U);
        EXPECT_EQ(tavik::sim::TouchInjectionCalls().size(), failure.initialises ? 1U : 0U);
        EXPECT_EQ(tavik::sim::ThreadPoolSubmissions(), 0U);
        std::vector<Line> expected;
        if (failure.initialises)
            expected.push_back(
                Line{LogLevel::Error, 63,
                     L"InitializeTouchInjection with max_num_fingers = 20 failed with error: " +
                         orvo::pc::platform::ErrorHelper::FormatSystemError(ERROR_ACCESS_DENIED)});
        EXPECT_EQ(LinesOf(log, "InitializeWin8TouchInjector"), expected);
        EXPECT_EQ(log.Records().size(), expected.size());
    }
}

TEST(Factory, ALoggerThatThrowsOnTheRefusalLeavesNoModuleLoaded) {
    tavik::sim::ScriptInitializeTouchInjection(FALSE, ERROR_NOT_SUPPORTED);
    orvo::pc::log::MarbleLogger::getInstance().SetSink(
        [](const orvo::pc::log::LogRecord&) { throw std::runtime_error("the log is full"); });
    EXPECT_THROW(TouchInjectorWin8::InitializeWin8TouchInjector(), std::runtime_error);
    EXPECT_EQ(User32References(), 0U);
}

TEST(Release, DeliversTheClosingFrameThenDisablesTheInjectorForGood) {
    std::shared_ptr<ITouchInjector> injector = TouchInjectorWin8::InitializeWin8TouchInjector();
    ASSERT_TRUE(injector);
    EXPECT_TRUE(injector->add_touch(1, 10, 20, false));
    EXPECT_TRUE(injector->add_touch(2, 30, 40, true));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle(); // its touch-down's trace line goes before the capture
    tavik::test::LogCapture log;
    EXPECT_TRUE(injector->Release());
    // Release returned after the closing frame reached the system, without a Settle.
    EXPECT_EQ(InjectCalls(), (std::vector<Frame>{{{1, 0x10006U, 10, 20}, {2, 0x20002U, 30, 40}},
                                                 {{1, 0x40000U, 10, 20}, {2, 0x20000U, 30, 40}}}));
    EXPECT_TRUE(tavik::sim::ActiveTouchPointers().empty());
    const size_t handedOver = tavik::sim::ThreadPoolSubmissions();

    EXPECT_TRUE(injector->Release());
    EXPECT_FALSE(injector->inject_touches());
    EXPECT_EQ(tavik::sim::ThreadPoolSubmissions(), handedOver);
    EXPECT_EQ(LinesOf(log, "inject_touches"),
              (std::vector<Line>{{LogLevel::Error, 130,
                                  L"Inject: failed as TouchInjectorWin8 is NOT initialized"}}));
    EXPECT_TRUE(LinesOf(log, "DequeInjectionEvent").empty());
    // The module stays bound to the injector until it is destroyed.
    EXPECT_EQ(User32References(), 1U);
    injector.reset();
    EXPECT_EQ(User32References(), 0U);
}

// Release waits for its closing frame with no lock a host's call needs: while the system takes
// 50 ms over that call, the host's table operations answer (false: the injector is released).
TEST(Release, AHostsCallsDuringReleaseDoNotWaitForIt) {
    std::shared_ptr<ITouchInjector> injector = TouchInjectorWin8::InitializeWin8TouchInjector();
    ASSERT_TRUE(injector);
    EXPECT_TRUE(injector->add_touch(1, 10, 20, false));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    tavik::sim::SetInjectTouchInputDuration(50);
    std::atomic<bool> calling{false};
    tavik::sim::SetInjectTouchInputObserver(
        [&](UINT32, const POINTER_TOUCH_INFO*) { calling = true; });
    const uint64_t returned = tavik::sim::TouchInjectionCounters().injectReturned;
    std::thread releasing([&] { EXPECT_TRUE(injector->Release()); });
    while (!calling.load())
        std::this_thread::yield();
    EXPECT_FALSE(injector->add_touch(2, 30, 40, false));
    EXPECT_FALSE(injector->update_touch_abs(1, 30, 40, false));
    EXPECT_FALSE(injector->remove_touch(1));
    EXPECT_EQ(tavik::sim::TouchInjectionCounters().injectReturned, returned)
        << "a host's call waited for Release";
    releasing.join();
    tavik::sim::SetInjectTouchInputObserver(nullptr);
    tavik::sim::SetInjectTouchInputDuration(0);
    EXPECT_EQ(InjectCalls().back(), (Frame{{1, 0x40000U, 10, 20}}));
    EXPECT_TRUE(tavik::sim::ActiveTouchPointers().empty());
}

// The pool holds a timer's callback back when the injector goes: the destructor cancels it (the
// documented close: no new expiries, the pending callbacks cancelled, then closed), so that it
// never runs on a delivery that is gone.
TEST(Destruction, CancelsATimerCallbackThePoolHoldsBack) {
    tavik::sim::UseVirtualTime(true);
    std::shared_ptr<ITouchInjector> injector = TouchInjectorWin8::InitializeWin8TouchInjector();
    ASSERT_TRUE(injector);
    EXPECT_TRUE(injector->add_touch(1, 10, 20, false));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    const size_t expiries = tavik::sim::ThreadPoolTimerExpiries();
    tavik::sim::PauseThreadPool();
    tavik::sim::AdvanceMs(60); // the keep-alive is due: its callback waits in the pool
    EXPECT_EQ(tavik::sim::ThreadPoolTimerExpiries(), expiries + 1);
    EXPECT_EQ(tavik::sim::ThreadPoolQueued(), 1U);
    injector.reset();
    EXPECT_EQ(tavik::sim::ThreadPoolQueued(), 0U);
    tavik::sim::ResumeThreadPool();
    tavik::test::Settle();
    EXPECT_EQ(InjectCalls().back(), (Frame{{1, 0x40000U, 10, 20}}));
    EXPECT_TRUE(tavik::sim::ActiveTouchPointers().empty());
}

// The pool holds the delivery back: Release and destruction deliver the closing frame on their
// own thread, wait for the held-back callback no longer than their bound, and return; the
// delivery goes (and gives back user32) once that callback has let go of it.
TEST(Destruction, DeliversTheClosingFrameItselfWhenThePoolHoldsTheDeliveryBack) {
    for (const bool release : {true, false}) {
        SCOPED_TRACE(release ? "Release" : "destruction");
        tavik::sim::Reset();
        std::shared_ptr<ITouchInjector> injector = TouchInjectorWin8::InitializeWin8TouchInjector();
        ASSERT_TRUE(injector);
        tavik::test::LogCapture log;
        tavik::sim::PauseThreadPool();
        EXPECT_TRUE(injector->add_touch(1, 10, 20, false));
        EXPECT_TRUE(injector->inject_touches());
        if (release)
            EXPECT_TRUE(injector->Release());
        else
            injector.reset();
        EXPECT_EQ(InjectCalls(),
                  (std::vector<Frame>{{{1, 0x10006U, 10, 20}}, {{1, 0x40000U, 10, 20}}}));
        EXPECT_TRUE(tavik::sim::ActiveTouchPointers().empty());
        EXPECT_EQ(tavik::sim::ThreadPoolQueued(), 1U); // the held-back callback
        tavik::sim::ResumeThreadPool();
        tavik::test::Settle();
        EXPECT_EQ(InjectCalls().size(), 2U) << "the held-back callback found nothing to send";
        EXPECT_EQ(User32References(), release ? 1U : 0U);
        injector.reset();
        EXPECT_EQ(User32References(), 0U);
        EXPECT_TRUE(LinesOf(log, "DequeInjectionEvent").empty());
    }
}

// Windows keeps one injection context per process: a second factory call while an injector is
// initialised would reset the first one's contacts. A released injector no longer counts.
TEST(Factory, RefusesASecondInjectorWhileOneIsInitialised) {
    std::shared_ptr<ITouchInjector> first = TouchInjectorWin8::InitializeWin8TouchInjector();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->add_touch(1, 10, 20, false));
    EXPECT_TRUE(first->inject_touches());
    tavik::test::Settle();
    {
        tavik::test::LogCapture log;
        EXPECT_FALSE(TouchInjectorWin8::InitializeWin8TouchInjector());
        EXPECT_EQ(LinesOf(log, "InitializeWin8TouchInjector"),
                  (std::vector<Line>{
                      {LogLevel::Error, 59,
                       L"Touch injection is already initialized by another TouchInjectorWin8 of "
                       L"this process; release it first"}}));
    }
    // The first one's injection was left alone: its contact goes on.
    EXPECT_EQ(tavik::sim::TouchInjectionCounters().initializeCalls, 1U);
    EXPECT_TRUE(first->update_touch(1, 5, 0, false));
    EXPECT_TRUE(first->inject_touches());
    EXPECT_TRUE(first->Release());
    std::shared_ptr<ITouchInjector> second = TouchInjectorWin8::InitializeWin8TouchInjector();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->add_touch(1, 30, 40, false));
    EXPECT_TRUE(second->inject_touches());
    EXPECT_TRUE(second->Release());
    EXPECT_EQ(tavik::sim::TouchInjectionCounters().injectCalls,
              tavik::sim::TouchInjectionCounters().injectAccepted);
    first.reset();
    // Destroying the first one now changes nothing for the second, and the factory is free again.
    second.reset();
    EXPECT_TRUE(TouchInjectorWin8::InitializeWin8TouchInjector());
}

TEST(Factory, FailsWithAnEmptyPointerWhenNoPoolTimerCanBeMade) {
    tavik::sim::FailThreadPoolTimerCreation(ERROR_NOT_ENOUGH_MEMORY);
    tavik::test::LogCapture log;
    EXPECT_FALSE(TouchInjectorWin8::InitializeWin8TouchInjector());
    EXPECT_EQ(User32References(), 0U);
    EXPECT_EQ(LinesOf(log, "InitializeWin8TouchInjector"),
              (std::vector<Line>{
                  {LogLevel::Error, 66,
                   L"Couldn't create the thread-pool timer of the touch injector: " +
                       orvo::pc::platform::ErrorHelper::FormatSystemError(
                           ERROR_NOT_ENOUGH_MEMORY)}}));
    tavik::sim::FailThreadPoolTimerCreation(ERROR_SUCCESS);
    EXPECT_TRUE(TouchInjectorWin8::InitializeWin8TouchInjector()) << "the claim was given back";
}

} // namespace
