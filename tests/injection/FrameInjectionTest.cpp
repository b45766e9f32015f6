// inject_touches: clamping on the way out, the post-frame pass, its trace and error lines.
#include <system_error>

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
    void SetUp() override {
        tavik::sim::SetTouchInjectionChecks(false);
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
    ASSERT_EQ(calls.size(), 5U);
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
    // The closing frame shows the table as stored: the host's positions, the ended one gone.
    EXPECT_EQ(calls[2], (Frame{{1, 0x40000U, 0, 0},
                               {3, 0x40000U, 2500, 1500},
                               {4, 0x40000U, 1919, 1999},
                               {5, 0x40000U, 1920, 2000}}));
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

TEST_F(FrameInjection, AFailedHandOverThrowsLeavesTheTableAsItWasAndItsFrameQueued) {
    EXPECT_TRUE(injector->add_touch(1, 3000, 10, false));
    tavik::sim::FailThreadPoolSubmissions(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_THROW(injector->inject_touches(), std::system_error);
    tavik::sim::FailThreadPoolSubmissions(ERROR_SUCCESS);
    // The lock was let go, the contact is still pending down and kept its clamped position, and
    // the frame queued before the failure leaves with the next delivery.
    EXPECT_TRUE(injector->add_touch(2, 1, 1, true));
    Inject();
    EXPECT_EQ(InjectCalls(), (std::vector<Frame>{{{1, 0x10006U, 1919, 10}},
                                                 {{1, 0x10006U, 1919, 10}, {2, 0x20002U, 1, 1}}}));
}

TEST_F(FrameInjection, AFrameTheSystemRefusesStillAdvancesTheTable) {
    tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_INVALID_PARAMETER);
    tavik::test::LogCapture log;
    EXPECT_TRUE(injector->add_touch(1, 10, 10, false));
    Inject();
    Inject();
    EXPECT_EQ(InjectCalls(),
              (std::vector<Frame>{{{1, 0x10006U, 10, 10}}, {{1, 0x20006U, 10, 10}}}));
}

} // namespace
