// The sample record, the interfaces' copy semantics and the per-contact history.
#include <gtest/gtest.h>

#include <type_traits>

#include "support/RecordingConsumer.h"
#include "tavik/TouchPointHistory.h"

namespace {

using orvo::pc::tavik::TouchEvent;
using orvo::pc::tavik::TouchPointHistory;
using tavik::test::SameSample;

TouchEvent Sample(uint8_t id, double base) {
    return TouchEvent{id,         false,      base,      base + 0.1, base + 0.2, base + 0.3,
                      base + 0.4, base + 0.5, 1000 + id, 2000 + id,  255};
}

TEST(TouchEventRecord, CopiesCarryAllElevenFields) {
    const TouchEvent source = Sample(42, 7.0);
    const TouchEvent copied(source);
    TouchEvent assigned{};
    assigned = source;
    for (const TouchEvent* e : std::initializer_list<const TouchEvent*>{&copied, &assigned}) {
        EXPECT_EQ(e->id, 42);
        EXPECT_FALSE(e->touching);
        EXPECT_EQ(e->timestamp, 7.0);
        EXPECT_EQ(e->x, 7.1);
        EXPECT_EQ(e->y, 7.2);
        EXPECT_EQ(e->width, 7.3);
        EXPECT_EQ(e->height, 7.4);
        EXPECT_EQ(e->pressure, 7.5);
        EXPECT_EQ(e->rawWidth, 1042);
        EXPECT_EQ(e->rawHeight, 2042);
        EXPECT_EQ(e->rawPressure, 255);
    }
    static_assert(std::is_trivially_copyable_v<TouchEvent>);
}

TEST(TouchPointHistoryContract, NewHistoryReportsItsIdentifierAndIsValidated) {
    for (const uint8_t id : {uint8_t{0}, uint8_t{17}, uint8_t{255}}) {
        const TouchPointHistory history(id);
        EXPECT_EQ(history.getId(), id);
        EXPECT_TRUE(history.isValidated());
        EXPECT_TRUE(history.getInputHistory().empty());
    }
}

TEST(TouchPointHistoryContract, ValidateSetsAndClearsTheMark) {
    TouchPointHistory history(3);
    history.validate(false);
    EXPECT_FALSE(history.isValidated());
    history.validate(true);
    EXPECT_TRUE(history.isValidated());
}

TEST(TouchPointHistoryContract, KeepsSamplesInOrderWhateverTheirId) {
    TouchPointHistory history(3);
    const TouchEvent samples[] = {Sample(3, 1.0), Sample(9, 0.5), Sample(3, 2.0)};
    for (const TouchEvent& s : samples)
        history.addTouchEvent(s);
    const auto& kept = history.getInputHistory();
    ASSERT_EQ(kept.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(SameSample(kept[i], samples[i])) << i;
}

TEST(TouchPointHistoryContract, CopiesAreIndependent) {
    TouchPointHistory original(5);
    original.addTouchEvent(Sample(5, 1.0));
    original.validate(false);

    TouchPointHistory copy(original);
    TouchPointHistory assigned(200);
    assigned = original;
    original.addTouchEvent(Sample(5, 2.0));
    copy.addTouchEvent(Sample(5, 3.0));

    EXPECT_EQ(original.getInputHistory().size(), 2u);
    EXPECT_EQ(copy.getInputHistory().size(), 2u);
    EXPECT_EQ(copy.getInputHistory()[1].timestamp, 3.0);
    ASSERT_EQ(assigned.getInputHistory().size(), 1u);
    EXPECT_EQ(assigned.getId(), 5);
    EXPECT_FALSE(assigned.isValidated());

    TouchPointHistory& self = assigned;
    assigned = self;
    EXPECT_EQ(assigned.getInputHistory().size(), 1u);
}

TEST(TouchPointHistoryContract, EditsThroughThePointerShowThroughTheReference) {
    TouchPointHistory history(1);
    history.addTouchEvent(Sample(1, 1.0));
    history.addTouchEvent(Sample(1, 2.0));
    const std::vector<TouchEvent>& view = history.getInputHistory();
    std::vector<TouchEvent>* edit = history.editInputHistory();
    EXPECT_EQ(edit, &view);
    edit->erase(edit->begin());
    ASSERT_EQ(view.size(), 1u);
    EXPECT_EQ(view[0].timestamp, 2.0);
}

// The interfaces have no state: their assignment copies nothing and returns the target.
TEST(Interfaces, AssignmentChangesNeitherSide) {
    tavik::test::RecordingConsumer a;
    tavik::test::RecordingConsumer b;
    std::vector<TouchEvent> batch{Sample(1, 1.0)};
    a.EnqueueTouchEvents(batch);
    orvo::pc::tavik::ITouchQueueInteraction& target = b;
    const orvo::pc::tavik::ITouchQueueInteraction& source = a;
    EXPECT_EQ(&(target = source), &target);
    EXPECT_EQ(a.Batches().size(), 1u);
    EXPECT_TRUE(b.Batches().empty());
}

} // namespace
