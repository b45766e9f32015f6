// inject_touches: clamping on the way out, the post-frame pass, its trace and error lines.
#include "support/TouchInjection.h"

namespace {

using orvo::pc::tavik::ITouchInjector;
using orvo::pc::tavik::TouchInjectorWin8;
using tavik::test::Frame;
using tavik::test::InjectCalls;
using tavik::test::Line;
using tavik::test::LinesOf;
using tavik::test::LogLevel;

class FrameInjection : public testing::Test {
protected:
    // A desktop of 1920x2000 pixels: frames are clamped to x 1..1919, y 1..1999.
    void SetUp() override {
        tavik::sim::UseVirtualTime(true);
        tavik::sim::SetDesktop(0, 0, 1920, 2000, 1920, 2000);
        injector = TouchInjectorWin8::InitializeWin8TouchInjector();
        ASSERT_TRUE(injector);
    }

    void Inject() {
        EXPECT_TRUE(injector->inject_touches());
        tavik::test::Settle();
    }

    std::shared_ptr<ITouchInjector> injector;
};

TEST_F(FrameInjection, PositionsAreClampedInTheFrameOnlyAndLiftedRecordsLeaveAfterIt) {
    EXPECT_TRUE(injector->add_touch(1, 0, 0, true));
    EXPECT_TRUE(injector->add_touch(2, -50, 5000, true));
    EXPECT_TRUE(injector->add_touch(3, 2500, 1500, true));
    EXPECT_TRUE(injector->add_touch(4, 1919, 1999, true));
    EXPECT_TRUE(injector->add_touch(5, 1920, 2000, true));
    Inject();
    EXPECT_TRUE(injector->remove_touch(2));
    Inject();
    EXPECT_TRUE(injector->clear_touches());
    tavik::test::Settle();
    const std::vector<Frame> calls = InjectCalls();
    ASSERT_EQ(calls.size(), 3U);
    EXPECT_EQ(calls[0], (Frame{{1, 0x20002U, 1, 1},
                               {2, 0x20002U, 1, 1999},
                               {3, 0x20002U, 1919, 1500},
                               {4, 0x20002U, 1919, 1999},
                               {5, 0x20002U, 1919, 1999}}));
    EXPECT_EQ(calls[1], (Frame{{1, 0x20002U, 1, 1},
                               {2, 0x20000U, 1, 1999},
                               {3, 0x20002U, 1919, 1500},
                               {4, 0x20002U, 1919, 1999},
                               {5, 0x20002U, 1919, 1999}}));
    // One closing frame ends every hover where the system holds it; the ended one is gone.
    EXPECT_EQ(calls[2], (Frame{{1, 0x20000U, 1, 1},
                               {3, 0x20000U, 1919, 1500},
                               {4, 0x20000U, 1919, 1999},
                               {5, 0x20000U, 1919, 1999}}));
    EXPECT_EQ(tavik::test::AcceptedFrames(), calls);
}

// The clamp follows the desktop as the system reports it: every monitor, whatever its origin.
TEST_F(FrameInjection, PositionsAreClampedToTheDesktopOfTheMoment) {
    struct Case {
        const char* name;
        LONG left, top, width, height;
        POINT asked;
        POINT sent;
    };
    const Case cases[] = {
        {"one 1920x1080 screen", 0, 0, 1920, 1080, {2500, 1500}, {1919, 1079}},
        {"a 4K screen", 0, 0, 3840, 2160, {3035, 2000}, {3035, 2000}},
        {"a second monitor on the right", 0, 0, 3840, 1080, {2495, 500}, {2495, 500}},
        {"a second monitor on the left", -1920, 0, 3840, 1080, {-1000, 500}, {-1000, 500}},
        {"left of a monitor on the left", -1920, -200, 3840, 1280, {-5000, -500}, {-1919, -199}},
        {"right of a desktop with a negative origin",
         -1920,
         0,
         3840,
         1080,
         {5000, 2000},
         {1919, 1079}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        injector.reset();
        tavik::test::Settle();
        tavik::sim::Reset();
        tavik::sim::UseVirtualTime(true);
        tavik::sim::SetDesktop(c.left, c.top, c.width, c.height, 1920, 1080);
        injector = TouchInjectorWin8::InitializeWin8TouchInjector();
        ASSERT_TRUE(injector);
        EXPECT_TRUE(injector->add_touch(1, c.asked.x, c.asked.y, false));
        Inject();
        EXPECT_TRUE(injector->Release());
        EXPECT_EQ(InjectCalls(), (std::vector<Frame>{{{1, 0x10006U, c.sent.x, c.sent.y}},
                                                     {{1, 0x40000U, c.sent.x, c.sent.y}}}));
        EXPECT_EQ(tavik::test::AcceptedFrames(), InjectCalls());
    }
}

TEST_F(FrameInjection, EachTouchDownIsTracedOnceWithItsClampedPosition) {
    tavik::test::LogCapture log;
    EXPECT_TRUE(injector->add_touch(7, 2000, 10, false));
    EXPECT_TRUE(injector->add_touch(8, 5, 5, true));
    EXPECT_TRUE(injector->add_touch(-1, -4, 3000, false));
    Inject();
    Inject();
    EXPECT_EQ(
        InjectCalls()[1],
        (Frame{{7, 0x20006U, 1919, 10}, {8, 0x20002U, 5, 5}, {4294967295U, 0x20006U, 1, 1999}}));
    EXPECT_EQ(
        LinesOf(log, "inject_touches"),
        (std::vector<Line>{
            {LogLevel::Trace, 218, L"Suceed to inject touch down at {7: 1919, 10}"},
            {LogLevel::Trace, 218, L"Suceed to inject touch down at {4294967295: 1, 1999}"}}));
}

TEST_F(FrameInjection, AnEmptyTableHandsNothingOver) {
    tavik::test::LogCapture log;
    EXPECT_TRUE(injector->inject_touches());
    EXPECT_EQ(tavik::sim::ThreadPoolSubmissions(), 0U);
    EXPECT_TRUE(log.Records().empty());
}

TEST(FrameInjectionRefused, AnUninitialisedInjectorLogsOneErrorAndHandsNothingOver) {
    tavik::test::LogCapture log;
    TouchInjectorWin8 plain;
    EXPECT_FALSE(plain.inject_touches());
    EXPECT_EQ(tavik::sim::ThreadPoolSubmissions(), 0U);
    EXPECT_EQ(LinesOf(log, "inject_touches"),
              (std::vector<Line>{{LogLevel::Error, 130,
                                  L"Inject: failed as TouchInjectorWin8 is NOT initialized"}}));
}

// The pool takes no work: the hand-over does not throw, and the frame goes out through the
// pool timer, which the pool serves all the same.
TEST_F(FrameInjection, AHandOverThePoolRefusesGoesOutThroughTheTimer) {
    EXPECT_TRUE(injector->add_touch(1, 3000, 10, false));
    tavik::sim::FailThreadPoolSubmissions(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    EXPECT_TRUE(injector->add_touch(2, 1, 1, true));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    tavik::sim::FailThreadPoolSubmissions(ERROR_SUCCESS);
    EXPECT_TRUE(injector->remove_touch(1));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    EXPECT_EQ(InjectCalls(), (std::vector<Frame>{{{1, 0x10006U, 1919, 10}},
                                                 {{1, 0x20006U, 1919, 10}, {2, 0x20002U, 1, 1}},
                                                 {{1, 0x40000U, 1919, 10}, {2, 0x20002U, 1, 1}}}));
    EXPECT_EQ(tavik::test::AcceptedFrames(), InjectCalls());
}

// A delivery the timer ran itself (the pool took no work) writes no lines: the next delivery
// that may call a host writes them, and Release is one even when it has nothing to deliver.
TEST_F(FrameInjection, TheLinesOfADeliveryTheTimerRanItselfAreWrittenByRelease) {
    tavik::test::LogCapture log;
    tavik::sim::FailThreadPoolSubmissions(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(injector->add_touch(1, 10, 20, false));
    Inject();
    EXPECT_TRUE(injector->remove_touch(1));
    Inject();
    EXPECT_EQ(InjectCalls(), (std::vector<Frame>{{{1, 0x10006U, 10, 20}}, {{1, 0x40000U, 10, 20}}}));
    EXPECT_TRUE(LinesOf(log, "inject_touches").empty());
    EXPECT_TRUE(injector->Release());
    EXPECT_EQ(LinesOf(log, "inject_touches"),
              (std::vector<Line>{{LogLevel::Trace, 218, L"Suceed to inject touch down at {1: 10, 20}"}}));
    tavik::sim::FailThreadPoolSubmissions(ERROR_SUCCESS);
}

// A refusal Windows says nothing about: the same frame goes out again at once with its contact
// started afresh, and the frames after it go on from there. One incident, two lines.
TEST_F(FrameInjection, ARefusedFrameGoesOutAgainAtOnceWithItsContactStartedAfresh) {
    tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_INVALID_PARAMETER);
    tavik::test::LogCapture log;
    EXPECT_TRUE(injector->add_touch(1, 10, 10, false));
    Inject();
    Inject();
    Inject();
    EXPECT_EQ(InjectCalls(),
              (std::vector<Frame>{{{1, 0x10006U, 10, 10}},
                                  {{1, 0x10006U, 10, 10}},
                                  {{1, 0x20006U, 10, 10}},
                                  {{1, 0x20006U, 10, 10}}}));
    EXPECT_EQ(tavik::sim::TouchInjectionCounters().injectAccepted, 3U);
    EXPECT_EQ(LinesOf(log, "DequeInjectionEvent").size(), 2U); // 107 and 108, once
}

} // namespace
