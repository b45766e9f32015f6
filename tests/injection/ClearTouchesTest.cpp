// clear_touches: one closing frame of what the system holds, then an empty table.
#include "support/TouchInjection.h"

namespace {

using orvo::pc::tavik::ITouchInjector;
using orvo::pc::tavik::TouchInjectorWin8;
using tavik::test::Frame;
using tavik::test::InjectCalls;

class ClearTouches : public testing::Test {
protected:
    void SetUp() override {
        tavik::sim::UseVirtualTime(true);
        tavik::sim::SetDesktop(0, 0, 1920, 2000, 1920, 2000);
        injector = TouchInjectorWin8::InitializeWin8TouchInjector();
        ASSERT_TRUE(injector);
    }

    std::shared_ptr<ITouchInjector> injector;
};

// One closing frame ends what the system holds, each pointer where the host left it: a contact
// moved since the last frame first moves there (a lift only where the system saw it last); the
// contacts the system never saw are not sent.
TEST_F(ClearTouches, OneFrameEndsEveryPointerTheSystemHoldsThenTheTableIsEmpty) {
    tavik::test::LogCapture log;
    EXPECT_TRUE(injector->add_touch(1, 10, 20, false)); // down
    EXPECT_TRUE(injector->add_touch(2, 30, 40, true));  // hovering
    EXPECT_TRUE(injector->add_touch(3, -50, 5000, true));
    EXPECT_TRUE(injector->add_touch(5, 60, 60, false));
    EXPECT_TRUE(injector->inject_touches());
    EXPECT_TRUE(injector->add_touch(4, 7, 7, false));        // never sent
    EXPECT_TRUE(injector->remove_touch(3));                  // already ending
    EXPECT_TRUE(injector->update_touch(1, 500, 500, false)); // moved since: lifted there
    EXPECT_TRUE(injector->update_touch(5, 0, 0, true));      // lifted to hover since
    EXPECT_TRUE(injector->clear_touches());
    tavik::test::Settle();
    const std::vector<Frame> calls = InjectCalls();
    ASSERT_EQ(calls.size(), 3U);
    EXPECT_EQ(calls[1], (Frame{{1, 0x20006U, 510, 520},
                               {2, 0x20000U, 30, 40},
                               {3, 0x20000U, 1, 1999},
                               {5, 0x40000U, 60, 60}}));
    EXPECT_EQ(calls[2], (Frame{{1, 0x40000U, 510, 520}}));
    EXPECT_EQ(tavik::test::AcceptedFrames(), calls);
    EXPECT_TRUE(tavik::sim::ActiveTouchPointers().empty());
    EXPECT_TRUE(tavik::test::LinesOf(log, "DequeInjectionEvent").empty()); // a clean close

    // The identifiers are free again; an empty table with nothing held hands nothing over.
    const size_t handedOver = tavik::sim::ThreadPoolSubmissions();
    EXPECT_TRUE(injector->inject_touches());
    EXPECT_TRUE(injector->clear_touches());
    EXPECT_EQ(tavik::sim::ThreadPoolSubmissions(), handedOver);
    EXPECT_TRUE(injector->add_touch(1, 5, 5, false));
}

TEST_F(ClearTouches, AnUninitialisedInjectorRefusesAndAnEmptyTableHandsNothingOver) {
    TouchInjectorWin8 plain;
    EXPECT_FALSE(plain.clear_touches());
    EXPECT_TRUE(injector->clear_touches());
    // Contacts the system never saw need no end either.
    EXPECT_TRUE(injector->add_touch(1, 10, 20, false));
    EXPECT_TRUE(injector->clear_touches());
    tavik::test::Settle();
    EXPECT_TRUE(InjectCalls().empty());
}

// After clearing, the same identifiers go down again and are accepted.
TEST_F(ClearTouches, TheSystemEndsEveryContact) {
    tavik::test::LogCapture log;
    EXPECT_TRUE(injector->add_touch(1, 10, 20, false));
    EXPECT_TRUE(injector->add_touch(2, 30, 40, true));
    EXPECT_TRUE(injector->inject_touches());
    EXPECT_TRUE(injector->clear_touches());
    EXPECT_TRUE(injector->add_touch(1, 10, 20, false));
    EXPECT_TRUE(injector->add_touch(2, 30, 40, false));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    EXPECT_EQ(tavik::test::AcceptedFrames(),
              (std::vector<Frame>{{{1, 0x10006U, 10, 20}, {2, 0x20002U, 30, 40}},
                                  {{1, 0x40000U, 10, 20}, {2, 0x20000U, 30, 40}},
                                  {{1, 0x10006U, 10, 20}, {2, 0x10006U, 30, 40}}}));
    EXPECT_EQ(tavik::test::AcceptedFrames(), InjectCalls());
    EXPECT_TRUE(tavik::test::LinesOf(log, "DequeInjectionEvent").empty()); // a clean close
}

} // namespace
