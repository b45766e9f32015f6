// The factory, Release and destruction: binding user32, the module reference, closing frames.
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

TEST(Release, HandsOverTheClosingFramesThenDisablesTheInjectorForGood) {
    tavik::sim::SetTouchInjectionChecks(false);
    std::shared_ptr<ITouchInjector> injector = TouchInjectorWin8::InitializeWin8TouchInjector();
    ASSERT_TRUE(injector);
    EXPECT_TRUE(injector->add_touch(1, 10, 20, false));
    EXPECT_TRUE(injector->add_touch(2, 30, 40, true));
    tavik::test::LogCapture log;
    EXPECT_TRUE(injector->Release());
    tavik::test::Settle();
    EXPECT_EQ(tavik::sim::ThreadPoolSubmissions(), 3U);
    // The closing frames reach the system only where their delivery ran before the unbinding;
    // either way each is sent at most once, in order, and the rest stay unsent.
    const std::vector<Frame> sent = InjectCalls();
    const std::vector<Frame> closing = {
        {{1, 0x40000U, 10, 20}, {2, 0x40000U, 30, 40}},
        {{1, 0x20000U, 10, 20}, {2, 0x20000U, 30, 40}},
        {{1, 0x28000U, 10, 20}, {2, 0x28000U, 30, 40}},
    };
    ASSERT_LE(sent.size(), 3U);
    EXPECT_EQ(sent, std::vector<Frame>(closing.begin(),
                                       closing.begin() + static_cast<std::ptrdiff_t>(sent.size())));

    EXPECT_TRUE(injector->Release());
    EXPECT_FALSE(injector->inject_touches());
    EXPECT_EQ(tavik::sim::ThreadPoolSubmissions(), 3U);
    EXPECT_EQ(LinesOf(log, "inject_touches"),
              (std::vector<Line>{{LogLevel::Error, 130,
                                  L"Inject: failed as TouchInjectorWin8 is NOT initialized"}}));
    // The module stays bound to the injector until it is destroyed.
    EXPECT_EQ(User32References(), 1U);
    injector.reset();
    EXPECT_EQ(User32References(), 0U);
}

TEST(Destruction, HandsOverTheClosingFramesAndWaitsForItsDeliveries) {
    std::shared_ptr<ITouchInjector> injector = TouchInjectorWin8::InitializeWin8TouchInjector();
    ASSERT_TRUE(injector);
    EXPECT_TRUE(injector->add_touch(1, 10, 20, false));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    tavik::test::LogCapture log;
    tavik::sim::PauseThreadPool();
    // Destruction cannot end before the deliveries it started have run, so it runs aside.
    std::thread destroyer([&injector] { injector.reset(); });
    while (tavik::sim::ThreadPoolQueued() < 3U)
        std::this_thread::yield();
    EXPECT_EQ(User32References(), 1U);
    // The three closing frames are queued, but the destructor may not yet have unbound the entry
    // points: the first delivery then takes and sends all three, and the other two find nothing.
    // Once they are unbound, every delivery finds its frames there and says so.
    tavik::sim::ResumeThreadPool();
    destroyer.join();
    EXPECT_EQ(User32References(), 0U);
    const Line unbound{LogLevel::Error, 82, L"The InjectTouchInput function wasn't initialized"};
    const std::vector<Line> lines = LinesOf(log, "DequeInjectionEvent");
    if (InjectCalls().size() == 4U)
        EXPECT_TRUE(lines.empty());
    else
        EXPECT_EQ(lines, (std::vector<Line>{unbound, unbound, unbound}));
    EXPECT_TRUE(InjectCalls().size() == 1U || InjectCalls().size() == 4U);
}

} // namespace
