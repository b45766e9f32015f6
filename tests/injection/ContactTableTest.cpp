// The contact table and its state machine, seen through the frames the system receives.
#include <climits>

#include "support/TouchInjection.h"

namespace {

using orvo::pc::tavik::ITouchInjector;
using orvo::pc::tavik::TouchInjectorWin8;
using tavik::test::Frame;
using tavik::test::InjectCalls;
using tavik::test::Sent;

constexpr POINTER_FLAGS pendingDown = 0x10006U;
constexpr POINTER_FLAGS inContact = 0x20006U;
constexpr POINTER_FLAGS hovering = 0x20002U;
constexpr POINTER_FLAGS liftedInRange = 0x40002U;
constexpr POINTER_FLAGS lifted = 0x40000U;
constexpr POINTER_FLAGS hoverEnding = 0x20000U;

enum class Op { Add, Update, UpdateAbs, Remove, Inject };

struct Step {
    Op op;
    int id;
    int x;
    int y;
    bool hover;
    bool result;
};

Step Add(int id, int x, int y, bool hover, bool result = true) {
    return Step{Op::Add, id, x, y, hover, result};
}
Step Move(int id, int dx, int dy, bool hover, bool result = true) {
    return Step{Op::Update, id, dx, dy, hover, result};
}
Step MoveTo(int id, int x, int y, bool hover, bool result = true) {
    return Step{Op::UpdateAbs, id, x, y, hover, result};
}
Step Remove(int id, bool result = true) {
    return Step{Op::Remove, id, 0, 0, false, result};
}
Step SendFrame() {
    return Step{Op::Inject, 0, 0, 0, false, true};
}

struct Sequence {
    const char* name;
    std::vector<Step> steps;
    // Every frame the system received; a step that hands nothing over adds none.
    std::vector<Frame> frames;
};

// Every frame goes to the simulated system with all of its checks: where the table's state is a
// transition the system allows, the record is the table's; elsewhere it is the allowed one. In
// virtual time, so that no keep-alive comes between the frames.
class ContactTable : public testing::Test {
protected:
    void SetUp() override {
        tavik::sim::UseVirtualTime(true);
        injector = TouchInjectorWin8::InitializeWin8TouchInjector();
        ASSERT_TRUE(injector);
    }

    bool Run(const Step& step) {
        switch (step.op) {
        case Op::Add:
            return injector->add_touch(step.id, step.x, step.y, step.hover);
        case Op::Update:
            return injector->update_touch(step.id, step.x, step.y, step.hover);
        case Op::UpdateAbs:
            return injector->update_touch_abs(step.id, step.x, step.y, step.hover);
        case Op::Remove:
            return injector->remove_touch(step.id);
        case Op::Inject: {
            const bool handed = injector->inject_touches();
            tavik::test::Settle();
            return handed;
        }
        }
        return false;
    }

    std::shared_ptr<ITouchInjector> injector;
};

TEST_F(ContactTable, OperationSequencesProduceTheirFrames) {
    const Sequence sequences[] = {
        {"driven on the surface",
         {Add(1, 10, 20, false), SendFrame(), Move(1, 5, -5, false), SendFrame(), Remove(1),
          SendFrame(), SendFrame(), Add(1, 0, 0, false)},
         {{{1, pendingDown, 10, 20}}, {{1, inContact, 15, 15}}, {{1, lifted, 15, 15}}}},
        // A lift to hover goes out once, then the contact hovers (a second lift would be refused).
        {"driven from hover",
         {Add(2, 100, 100, true), SendFrame(), MoveTo(2, 110, 100, false), SendFrame(),
          Move(2, 50, 50, true), SendFrame(), SendFrame(), MoveTo(2, 120, 130, true), SendFrame(),
          Remove(2), SendFrame(), SendFrame()},
         {{{2, hovering, 100, 100}},
          {{2, pendingDown, 110, 100}},
          {{2, liftedInRange, 110, 100}},
          {{2, hovering, 110, 100}},
          {{2, hovering, 120, 130}},
          {{2, hoverEnding, 120, 130}}}},
        // The table says in contact, but the system never saw it go down.
        {"moved before its first frame: down where it is now",
         {Add(3, 10, 10, false), MoveTo(3, 20, 20, false), SendFrame()},
         {{{3, pendingDown, 20, 20}}}},
        {"hovering a touching contact keeps its position",
         {Add(4, 10, 10, false), MoveTo(4, 99, 99, true), SendFrame(), Add(5, 30, 30, false),
          SendFrame(), Move(5, 7, 7, true), SendFrame()},
         {{{4, hovering, 10, 10}},
          {{4, hovering, 10, 10}, {5, pendingDown, 30, 30}},
          {{4, hovering, 10, 10}, {5, liftedInRange, 30, 30}}}},
        // The table's hover ending of a pointer the system holds in contact: it is lifted.
        {"removed twice: lifted",
         {Add(6, 1, 1, false), SendFrame(), Remove(6), Remove(6), SendFrame()},
         {{{6, pendingDown, 1, 1}}, {{6, lifted, 1, 1}}}},
        // Still down in the system: the revived contact moves, it does not go down again.
        {"present until the next frame, revived by an update",
         {Add(7, 5, 5, false), SendFrame(), Remove(7), Add(7, 9, 9, false, false),
          Move(7, 1, 1, false), SendFrame()},
         {{{7, pendingDown, 5, 5}}, {{7, inContact, 6, 6}}}},
        // From contact to hover only through a lift where the system saw it last.
        {"lifted, then hovering again",
         {Add(8, 5, 5, false), SendFrame(), Remove(8), MoveTo(8, 40, 50, true), SendFrame(),
          SendFrame()},
         {{{8, pendingDown, 5, 5}}, {{8, liftedInRange, 5, 5}}, {{8, hovering, 40, 50}}}},
        // The host moved it, then lifted it, before one frame: the system sees the move, then
        // the lift there (an UP only where the system saw the contact last).
        {"moved, then lifted: the move, then the lift there",
         {Add(12, 5, 5, false), SendFrame(), MoveTo(12, 60, 70, false), Remove(12), SendFrame()},
         {{{12, pendingDown, 5, 5}}, {{12, inContact, 60, 70}}, {{12, lifted, 60, 70}}}},
        {"moved, then lifted to hover: the move, then the lift there",
         {Add(16, 5, 5, false), SendFrame(), MoveTo(16, 60, 70, false), Move(16, 0, 0, true),
          SendFrame(), SendFrame()},
         {{{16, pendingDown, 5, 5}},
          {{16, inContact, 60, 70}},
          {{16, liftedInRange, 60, 70}},
          {{16, hovering, 60, 70}}}},
        {"added and lifted before any frame: nothing to send",
         {Add(13, 5, 5, false), Remove(13), SendFrame(), Add(14, 1, 1, false),
          MoveTo(14, 2, 2, true), SendFrame()},
         {{{14, hovering, 1, 1}}}},
        {"lifted to hover and touching again before a frame: it stays down and moves",
         {Add(15, 5, 5, false), SendFrame(), MoveTo(15, 0, 0, true), MoveTo(15, 8, 9, false),
          SendFrame()},
         {{{15, pendingDown, 5, 5}}, {{15, inContact, 8, 9}}}},
        {"hover ending, then touching again",
         {Add(9, 5, 5, true), SendFrame(), Remove(9), MoveTo(9, 6, 6, false), SendFrame()},
         {{{9, hovering, 5, 5}}, {{9, pendingDown, 6, 6}}}},
        {"unknown and present identifiers are refused and change nothing",
         {Move(10, 1, 1, false, false), MoveTo(10, 1, 1, true, false), Remove(10, false),
          Add(10, 3, 4, true), Add(10, 50, 60, false, false), SendFrame(), Remove(11, false)},
         {{{10, hovering, 3, 4}}}},
        {"records keep their order; identifiers compare bit for bit",
         {Add(-1, 1, 1, false), Add(5, 2, 2, true), Add(-7, 3, 3, false),
          Add(-1, 0, 0, true, false), Remove(-7), SendFrame(), SendFrame()},
         {{{4294967295U, pendingDown, 1, 1}, {5, hovering, 2, 2}},
          {{4294967295U, inContact, 1, 1}, {5, hovering, 2, 2}}}},
    };
    for (const Sequence& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        injector.reset();
        tavik::test::Settle();
        tavik::sim::Reset();
        tavik::sim::UseVirtualTime(true);
        injector = TouchInjectorWin8::InitializeWin8TouchInjector();
        ASSERT_TRUE(injector);
        for (size_t i = 0; i < sequence.steps.size(); ++i)
            EXPECT_EQ(Run(sequence.steps[i]), sequence.steps[i].result) << "step " << i;
        EXPECT_EQ(InjectCalls(), sequence.frames);
        EXPECT_EQ(tavik::test::AcceptedFrames(), sequence.frames);
    }
}

TEST_F(ContactTable, OrdinaryHostSequencesAreAcceptedFrameByFrame) {
    tavik::test::LogCapture log;
    const std::vector<Step> steps = {
        Add(1, 10, 20, false),
        SendFrame(),
        Move(1, 5, 5, false),
        SendFrame(),
        Add(2, 300, 300, true),
        SendFrame(),
        Move(2, 0, 0, false),
        SendFrame(),
        Move(2, 9, 9, true),
        SendFrame(),
        SendFrame(),
        MoveTo(2, 350, 360, true),
        SendFrame(),
        Remove(1),
        SendFrame(),
        Remove(2),
        SendFrame(),
    };
    for (const Step& step : steps)
        EXPECT_EQ(Run(step), step.result);
    EXPECT_EQ(tavik::test::AcceptedFrames(), InjectCalls());
    EXPECT_EQ(InjectCalls().size(), 9U);
    EXPECT_EQ(tavik::test::LinesOf(log, "inject_touches").size(), 2U); // the two touch-downs
    EXPECT_EQ(log.Records().size(), 2U);
}

// Frames are clamped to the desktop (1920x1080 here); the table keeps the host's positions, so
// that offsets go on from them.
TEST_F(ContactTable, PositionsAreStoredUnclampedAndOffsetsWrapAround) {
    EXPECT_TRUE(injector->add_touch(1, -50, 5000, false));
    EXPECT_TRUE(injector->update_touch(1, -10, 10, false));
    EXPECT_TRUE(injector->add_touch(2, INT_MAX - 99, 100, true));
    EXPECT_TRUE(injector->update_touch(2, 200, 0, true)); // wraps to INT_MIN + 100
    EXPECT_TRUE(injector->inject_touches());
    EXPECT_TRUE(injector->update_touch(1, 100, -4000, false));
    EXPECT_TRUE(injector->update_touch(2, INT_MAX, 0, true)); // back to 99
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    EXPECT_EQ(InjectCalls(),
              (std::vector<Frame>{{{1, pendingDown, 1, 1079}, {2, hovering, 1, 100}},
                                  {{1, inContact, 40, 1010}, {2, hovering, 99, 100}}}));
}

// The system takes at most the 20 contacts it was initialised for in one frame.
TEST_F(ContactTable, ATwentyFirstContactIsRefused) {
    tavik::test::LogCapture log;
    for (int id = 0; id < 20; ++id)
        EXPECT_TRUE(injector->add_touch(id, 10 * id + 1, 10, true));
    EXPECT_FALSE(injector->add_touch(20, 5, 5, true));
    EXPECT_FALSE(injector->add_touch(20, 5, 5, false));
    EXPECT_TRUE(injector->remove_touch(0));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    // Once the removed contact has left the table, there is room again.
    EXPECT_TRUE(injector->add_touch(20, 5, 5, true));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    const std::vector<Frame> calls = InjectCalls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].size(), 19U);
    EXPECT_EQ(calls[1].size(), 20U);
    EXPECT_EQ(tavik::test::AcceptedFrames(), calls);
    EXPECT_TRUE(log.Records().empty());
}

TEST_F(ContactTable, RecordsCarryOnlyTypeIdFlagsAndPosition) {
    EXPECT_TRUE(injector->add_touch(-3, 100, 200, false));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    const auto calls = tavik::sim::TouchInjectionCalls();
    ASSERT_EQ(calls.size(), 2U);
    ASSERT_EQ(calls[1].contacts.size(), 1U);
    const POINTER_TOUCH_INFO& r = calls[1].contacts[0];
    const POINTER_INFO& p = r.pointerInfo;
    EXPECT_EQ(p.pointerType, PT_TOUCH);
    EXPECT_EQ(p.pointerId, 4294967293U);
    EXPECT_EQ(p.pointerFlags, pendingDown);
    EXPECT_EQ(p.ptPixelLocation.x, 100);
    EXPECT_EQ(p.ptPixelLocation.y, 200);
    const bool restZero =
        p.frameId == 0 && p.sourceDevice == nullptr && p.hwndTarget == nullptr &&
        p.ptHimetricLocation.x == 0 && p.ptHimetricLocation.y == 0 && p.ptPixelLocationRaw.x == 0 &&
        p.ptPixelLocationRaw.y == 0 && p.ptHimetricLocationRaw.x == 0 &&
        p.ptHimetricLocationRaw.y == 0 && p.dwTime == 0 && p.historyCount == 0 &&
        p.InputData == 0 && p.dwKeyStates == 0 && p.PerformanceCount == 0 &&
        p.ButtonChangeType == POINTER_CHANGE_NONE && r.touchFlags == TOUCH_FLAG_NONE &&
        r.touchMask == TOUCH_MASK_NONE && r.rcContact.left == 0 && r.rcContact.top == 0 &&
        r.rcContact.right == 0 && r.rcContact.bottom == 0 && r.rcContactRaw.left == 0 &&
        r.rcContactRaw.top == 0 && r.rcContactRaw.right == 0 && r.rcContactRaw.bottom == 0 &&
        r.orientation == 0 && r.pressure == 0;
    EXPECT_TRUE(restZero);
}

TEST(ContactTableRefusals, UninitialisedAndReleasedInjectorsRefuseAndChangeNothing) {
    TouchInjectorWin8 plain;
    EXPECT_FALSE(plain.add_touch(1, 1, 1, false));
    EXPECT_FALSE(plain.update_touch(1, 1, 1, false));
    EXPECT_FALSE(plain.update_touch_abs(1, 1, 1, true));
    EXPECT_FALSE(plain.remove_touch(1));
    EXPECT_FALSE(plain.clear_touches());
    EXPECT_TRUE(plain.Release());

    std::shared_ptr<ITouchInjector> released = TouchInjectorWin8::InitializeWin8TouchInjector();
    ASSERT_TRUE(released);
    EXPECT_TRUE(released->add_touch(1, 1, 1, true));
    EXPECT_TRUE(released->Release());
    tavik::test::Settle();
    const size_t handedOver = tavik::sim::ThreadPoolSubmissions();
    EXPECT_FALSE(released->add_touch(2, 1, 1, false));
    EXPECT_FALSE(released->update_touch(1, 1, 1, false));
    EXPECT_FALSE(released->update_touch_abs(1, 1, 1, false));
    EXPECT_FALSE(released->remove_touch(1));
    EXPECT_FALSE(released->clear_touches());
    EXPECT_TRUE(released->Release());
    EXPECT_EQ(tavik::sim::ThreadPoolSubmissions(), handedOver);
}

} // namespace
