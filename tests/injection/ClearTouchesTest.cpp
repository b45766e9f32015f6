// clear_touches: three closing frames of the stored table, then an empty table.
#include "support/TouchInjection.h"

namespace {

using orvo::pc::tavik::ITouchInjector;
using orvo::pc::tavik::TouchInjectorWin8;
using tavik::test::Frame;
using tavik::test::InjectCalls;

class ClearTouches : public testing::Test {
protected:
    void SetUp() override {
        tavik::sim::SetTouchInjectionChecks(false);
        injector = TouchInjectorWin8::InitializeWin8TouchInjector();
        ASSERT_TRUE(injector);
    }

    std::shared_ptr<ITouchInjector> injector;
};

TEST_F(ClearTouches, EveryContactGoesOutThreeTimesAsStoredThenTheTableIsEmpty) {
    EXPECT_TRUE(injector->add_touch(1, 10, 20, false)); // pending down
    EXPECT_TRUE(injector->add_touch(2, 30, 40, true));  // hovering
    EXPECT_TRUE(injector->add_touch(3, -50, 5000, true));
    EXPECT_TRUE(injector->inject_touches());
    EXPECT_TRUE(injector->add_touch(4, 7, 7, false));
    EXPECT_TRUE(injector->remove_touch(3)); // already ending: sent like the others
    EXPECT_TRUE(injector->clear_touches());
    tavik::test::Settle();
    const std::vector<Frame> calls = InjectCalls();
    ASSERT_EQ(calls.size(), 4U);
    const POINTER_FLAGS closing[] = {0x40000U, 0x20000U, 0x28000U};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(calls[1 + i], (Frame{{1, closing[i], 10, 20},
                                       {2, closing[i], 30, 40},
                                       {3, closing[i], -50, 5000},
                                       {4, closing[i], 7, 7}}))
            << "closing frame " << i;

    // The identifiers are free again; an empty table hands nothing over.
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
    EXPECT_EQ(tavik::sim::ThreadPoolSubmissions(), 0U);
}

// On the system itself: whatever each contact's state, the last closing frame ends it, so the
// next touch-down of the same identifier is accepted.
TEST_F(ClearTouches, TheSystemEndsEveryContact) {
    tavik::sim::SetTouchInjectionChecks(true);
    tavik::test::LogCapture log;
    EXPECT_TRUE(injector->add_touch(1, 10, 20, false));
    EXPECT_TRUE(injector->add_touch(2, 30, 40, true));
    EXPECT_TRUE(injector->inject_touches());
    EXPECT_TRUE(injector->clear_touches());
    EXPECT_TRUE(injector->add_touch(1, 10, 20, false));
    EXPECT_TRUE(injector->add_touch(2, 30, 40, false));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    const std::vector<Frame> accepted = tavik::test::AcceptedFrames();
    ASSERT_FALSE(accepted.empty());
    EXPECT_EQ(accepted.front(), (Frame{{1, 0x10006U, 10, 20}, {2, 0x20002U, 30, 40}}));
    EXPECT_EQ(accepted.back(), (Frame{{1, 0x10006U, 10, 20}, {2, 0x10006U, 30, 40}}));
}

} // namespace
