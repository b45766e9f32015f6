// The injector's pure rules: the records of a call as a function of (what the host wants, what
// the system holds, the desktop), what the system holds after them, and which frames may merge.
#include <gtest/gtest.h>

#include <vector>

#include "injection/InjectionFrames.h"
#include "support/TouchInjection.h"

namespace {

using orvo::pc::tavik::injection::Accept;
using orvo::pc::tavik::injection::AdoptLatest;
using orvo::pc::tavik::injection::CanMerge;
using orvo::pc::tavik::injection::Contact;
using orvo::pc::tavik::injection::Derivation;
using orvo::pc::tavik::injection::Derive;
using orvo::pc::tavik::injection::contactLimit;
using orvo::pc::tavik::injection::Crowded;
using orvo::pc::tavik::injection::Desktop;
using orvo::pc::tavik::injection::Doubt;
using orvo::pc::tavik::injection::Doubted;
using orvo::pc::tavik::injection::Frame;
using orvo::pc::tavik::injection::Held;
using orvo::pc::tavik::injection::HeldPointer;
using orvo::pc::tavik::injection::Merge;
using orvo::pc::tavik::injection::NextReading;
using orvo::pc::tavik::injection::Reading;
using orvo::pc::tavik::injection::Settle;
using orvo::pc::tavik::injection::Settled;
using orvo::pc::tavik::injection::Wanted;
using orvo::pc::tavik::injection::Without;
using tavik::test::Sent;

constexpr POINTER_FLAGS down = 0x10006U;
constexpr POINTER_FLAGS move = 0x20006U;
constexpr POINTER_FLAGS hover = 0x20002U;
constexpr POINTER_FLAGS liftToHover = 0x40002U;
constexpr POINTER_FLAGS up = 0x40000U;
constexpr POINTER_FLAGS hoverEnd = 0x20000U;

constexpr Desktop fullHd{0, 0, 1920, 1080};

Contact Wants(UINT32 id, Wanted wanted, LONG x, LONG y) {
    return Contact{id, wanted, false, false, POINT{x, y}, POINT{0, 0}};
}
// A touch the host ended since the last frame, at (lx, ly); it is now where `wanted` says.
Contact Lifted(UINT32 id, Wanted wanted, LONG x, LONG y, LONG lx, LONG ly) {
    return Contact{id, wanted, true, true, POINT{x, y}, POINT{lx, ly}};
}

Frame FrameOf(const std::vector<Contact>& contacts) {
    Frame frame;
    frame.count = 0;
    frame.handOvers = 1;
    for (const Contact& c : contacts)
        frame.contacts[frame.count++] = c;
    return frame;
}

Held HeldOf(const std::vector<HeldPointer>& pointers) {
    Held held;
    for (const HeldPointer& p : pointers)
        held.pointers[held.count++] = p;
    return held;
}

std::vector<Sent> Records(const Derivation& d) {
    std::vector<Sent> sent;
    for (size_t i = 0; i < d.count; ++i)
        sent.push_back(Sent{d.records[i].pointerInfo.pointerId, d.records[i].pointerInfo.pointerFlags,
                            d.records[i].pointerInfo.ptPixelLocation.x,
                            d.records[i].pointerInfo.ptPixelLocation.y});
    return sent;
}

struct Case {
    const char* name;
    std::vector<Contact> frame;
    std::vector<HeldPointer> held;
    std::vector<std::vector<Sent>> calls; // until the system holds what the frame asks
};

// Each call is derived afresh from what the system holds after the one before; the frame is
// delivered when the system holds what the host wants (a frame always goes out once, so that
// what did not change is carried again, as Windows asks of every frame).
TEST(Derivation, TakesTheSystemFromWhatItHoldsToWhatTheHostWants) {
    const Case cases[] = {
        {"nothing held: a touch goes down", {Wants(1, Wanted::Touching, 10, 20)}, {},
         {{{1, down, 10, 20}}}},
        {"nothing held: a hover starts", {Wants(1, Wanted::Hovering, 10, 20)}, {},
         {{{1, hover, 10, 20}}}},
        {"nothing held: an end sends nothing", {Wants(1, Wanted::Gone, 10, 20)}, {}, {}},
        {"hovering: down from hover", {Wants(1, Wanted::Touching, 30, 40)},
         {{1, false, {10, 20}}}, {{{1, down, 30, 40}}}},
        {"hovering: a hover move", {Wants(1, Wanted::Hovering, 30, 40)}, {{1, false, {10, 20}}},
         {{{1, hover, 30, 40}}}},
        {"hovering: a hover end", {Wants(1, Wanted::Gone, 30, 40)}, {{1, false, {10, 20}}},
         {{{1, hoverEnd, 30, 40}}}},
        {"in contact: a move", {Wants(1, Wanted::Touching, 30, 40)}, {{1, true, {10, 20}}},
         {{{1, move, 30, 40}}}},
        {"in contact: lifted where it is", {Lifted(1, Wanted::Gone, 10, 20, 10, 20)},
         {{1, true, {10, 20}}}, {{{1, up, 10, 20}}}},
        {"in contact: moved, then lifted before the frame: the move, then the lift there",
         {Lifted(1, Wanted::Gone, 60, 70, 60, 70)}, {{1, true, {10, 20}}},
         {{{1, move, 60, 70}}, {{1, up, 60, 70}}}},
        {"in contact: lifted to hover, then hovered on: the lift where it was",
         {Lifted(1, Wanted::Hovering, 90, 90, 10, 20)}, {{1, true, {10, 20}}},
         {{{1, liftToHover, 10, 20}}}},
        {"in contact: moved, then lifted to hover there",
         {Lifted(1, Wanted::Hovering, 60, 70, 60, 70)}, {{1, true, {10, 20}}},
         {{{1, move, 60, 70}}, {{1, liftToHover, 60, 70}}}},
        {"a pointer the frame leaves out ends where the system has it",
         {Wants(2, Wanted::Touching, 5, 5)}, {{1, true, {10, 20}}, {3, false, {30, 30}}},
         {{{2, down, 5, 5}, {1, up, 10, 20}, {3, hoverEnd, 30, 30}}}},
        {"positions are clamped one pixel in from the desktop's edges",
         {Wants(1, Wanted::Touching, -50, 5000)}, {}, {{{1, down, 1, 1079}}}},
        {"the lift of a contact moved beyond the desktop: where the system can take it",
         {Lifted(1, Wanted::Gone, 9000, 9000, 9000, 9000)}, {{1, true, {1919, 1079}}},
         {{{1, up, 1919, 1079}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Frame frame = FrameOf(c.frame);
        Held held = HeldOf(c.held);
        std::vector<std::vector<Sent>> calls;
        for (int round = 0; round < 4 && (round == 0 || !Settled(frame, held)); ++round) {
            Derivation derivation;
            Derive(frame, held, fullHd, true, derivation);
            if (derivation.count == 0)
                break;
            calls.push_back(Records(derivation));
            Accept(derivation, held);
        }
        EXPECT_EQ(calls, c.calls);
        EXPECT_TRUE(Settled(frame, held));
    }
}

// More than the system takes in one call: the ends of what it holds go first.
TEST(Derivation, WithoutNewContactsOnlyWhatTheSystemHoldsGoesOut) {
    std::vector<Contact> contacts;
    std::vector<HeldPointer> pointers;
    for (UINT32 id = 0; id < 20; ++id) {
        pointers.push_back(HeldPointer{id, true, POINT{static_cast<LONG>(id + 1), 1}});
        contacts.push_back(Wants(id + 20, Wanted::Touching, static_cast<LONG>(id + 1), 2));
    }
    const Frame frame = FrameOf(contacts);
    Held held = HeldOf(pointers);
    Derivation derivation;
    Derive(frame, held, fullHd, true, derivation);
    EXPECT_EQ(derivation.count, 40U);
    Derive(frame, held, fullHd, false, derivation);
    ASSERT_EQ(derivation.count, 20U);
    for (size_t i = 0; i < derivation.count; ++i)
        EXPECT_EQ(derivation.records[i].pointerInfo.pointerFlags, up);
    Accept(derivation, held);
    EXPECT_EQ(held.count, 0U);
    Derive(frame, held, fullHd, true, derivation);
    EXPECT_EQ(derivation.count, 20U);
}

struct MergeCase {
    const char* name;
    std::vector<Contact> last;
    std::vector<Contact> next;
    bool merges;
};

// A refusal that leaves it open what the system holds: the pointers held before are doubted
// (each once, the latest state, after those doubted earlier), a call the system accepts settles
// those it carried, and the adopted reading adds the pointers of the latest refusal to what the
// system is known to hold - all of that refusal's, since a cancel ends all or none of them.
TEST(Doubt, IsKeptUntilACallSettlesIt) {
    const Frame none = FrameOf({});
    Doubted doubt;
    Doubt(HeldOf({{1, true, POINT{10, 10}}, {2, false, POINT{20, 20}}}), doubt);
    Doubt(HeldOf({{1, true, POINT{15, 10}}}), doubt);
    ASSERT_EQ(doubt.pointers.count, 2U);
    EXPECT_EQ(doubt.pointers.pointers[0].id, 2U) << "doubted longest first";
    EXPECT_EQ(doubt.Find(1)->position.x, 15);

    Held held;
    EXPECT_TRUE(AdoptLatest(doubt, none, HeldOf({{2, true, POINT{30, 30}}}), false, held));
    ASSERT_EQ(held.count, 2U);
    EXPECT_TRUE(held.Find(2)->inContact) << "what is known stays";
    EXPECT_EQ(held.Find(1)->position.x, 15);
    EXPECT_FALSE(AdoptLatest(doubt, none,
                             HeldOf({{1, true, POINT{1, 1}}, {2, true, POINT{2, 2}}}), false, held))
        << "nothing to add";
    EXPECT_TRUE(AdoptLatest(doubt, none, HeldOf({}), false, held));
    ASSERT_EQ(held.count, 1U);
    EXPECT_EQ(held.pointers[0].id, 1U) << "only the latest refusal's";

    // The adopted reading's call ends the adopted pointers before the host's new contacts of the
    // same ids go out; a doubted id not adopted waits for a later call.
    Frame without;
    const Frame frame = FrameOf({Wants(1, Wanted::Touching, 40, 40), Wants(2, Wanted::Touching, 45, 45),
                                 Wants(3, Wanted::Hovering, 50, 50)});
    Without(frame, doubt, HeldOf({}), without);
    EXPECT_TRUE(AdoptLatest(doubt, frame, HeldOf({}), false, held));
    Derivation ending;
    Derive(without, held, fullHd, true, ending);
    EXPECT_EQ(Records(ending), (std::vector<Sent>{{3, hover, 50, 50}, {1, up, 15, 10}}));

    Derivation accepted;
    Derive(frame, Held{}, fullHd, true, accepted);
    Doubted settled = doubt;
    Settle(accepted, settled);
    EXPECT_EQ(settled.pointers.count, 0U) << "the call carried both";

    // A call accepted since left them out: held, they are no reason to refuse a frame that has
    // no part in them, unless they would take the room the frame needs; a frame that names one
    // of a refusal's pointers has them all adopted.
    Doubted two;
    Doubt(HeldOf({{1, true, POINT{10, 10}}, {2, true, POINT{20, 20}}}), two);
    Doubt(HeldOf({{3, true, POINT{30, 30}}}), two);
    two.followed = two.refusals;
    EXPECT_FALSE(AdoptLatest(two, none, HeldOf({}), false, held));
    EXPECT_TRUE(AdoptLatest(two, none, HeldOf({}), true, held));
    ASSERT_EQ(held.count, 1U);
    EXPECT_EQ(held.pointers[0].id, 3U);
    EXPECT_TRUE(AdoptLatest(two, FrameOf({Wants(2, Wanted::Touching, 25, 20)}), HeldOf({}), false, held));
    ASSERT_EQ(held.count, 2U);
    EXPECT_EQ(held.pointers[0].id, 1U);
    EXPECT_EQ(held.pointers[1].id, 2U);

    // Room: the frame's contacts, what is known held beside them, and the doubted pointers.
    const Frame pair = FrameOf({Wants(4, Wanted::Touching, 1, 1), Wants(5, Wanted::Gone, 2, 2)});
    EXPECT_TRUE(Crowded(two, pair, HeldOf({{6, true, POINT{3, 3}}}), 4));
    EXPECT_FALSE(Crowded(two, pair, HeldOf({{6, true, POINT{3, 3}}}), 5));
    EXPECT_FALSE(Crowded(two, FrameOf({Wants(1, Wanted::Touching, 1, 1)}), HeldOf({}), 3))
        << "a doubted pointer the frame names counts once";

    // The system holds no more than the table: a full doubt gives up its longest doubted.
    Doubted full;
    for (UINT32 id = 0; id <= contactLimit; ++id)
        Doubt(HeldOf({{id, true, POINT{1, 1}}}), full);
    ASSERT_EQ(full.pointers.count, contactLimit);
    EXPECT_EQ(full.Find(0), nullptr);
    EXPECT_NE(full.Find(static_cast<UINT32>(contactLimit)), nullptr);
}

// The reading a call takes after refusals Windows says nothing of: as-is twice, then the one
// refused least, afresh before adopted before as-is on a tie; adopted only where a doubted
// pointer may be why the frame was refused.
TEST(Readings, TheOneRefusedLeastGoesNext) {
    struct ReadingCase {
        uint32_t asIs, afresh, adopted;
        bool canAdopt;
        Reading next;
    };
    const ReadingCase cases[] = {
        {0, 0, 0, true, Reading::AsIs},     {1, 0, 0, true, Reading::AsIs},
        {2, 0, 0, true, Reading::Afresh},   {2, 1, 0, true, Reading::Adopted},
        {2, 1, 1, true, Reading::Afresh},   {2, 2, 1, true, Reading::Adopted},
        {2, 2, 2, true, Reading::AsIs},     {3, 2, 2, true, Reading::Afresh},
        {2, 1, 0, false, Reading::Afresh},  {2, 2, 0, false, Reading::AsIs},
        {3, 2, 0, false, Reading::Afresh},
    };
    for (const ReadingCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.asIs << " " << c.afresh << " " << c.adopted << " "
                                        << c.canAdopt);
        const uint32_t refused[] = {c.asIs, c.afresh, c.adopted};
        EXPECT_EQ(NextReading(refused, c.canAdopt), c.next);
    }
}

TEST(Merging, JoinsFramesOnlyWhereNothingIsLost) {
    Contact movedOnce = Wants(1, Wanted::Touching, 11, 10);
    Contact downAt10 = Wants(1, Wanted::Touching, 10, 10);
    downAt10.transition = true;
    Contact lifted = Lifted(1, Wanted::Gone, 12, 10, 12, 10);
    Contact again = Wants(1, Wanted::Touching, 20, 20);
    again.transition = true;
    Contact other = Wants(2, Wanted::Touching, 50, 50);
    other.transition = true;
    const MergeCase cases[] = {
        {"a move after a move", {movedOnce}, {Wants(1, Wanted::Touching, 12, 10)}, true},
        {"a lift after a move", {movedOnce}, {lifted}, true},
        {"a move after a touch-down: the touch-down keeps its place", {downAt10},
         {Wants(1, Wanted::Touching, 12, 10)}, false},
        {"the same touch-down again after it", {downAt10}, {Wants(1, Wanted::Touching, 10, 10)},
         true},
        {"a new touch after a lift", {lifted}, {again}, false},
        {"another contact's touch-down after a lift", {lifted}, {other}, true},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Frame last = FrameOf(c.last);
        const Frame next = FrameOf(c.next);
        EXPECT_EQ(CanMerge(last, next), c.merges);
    }
    // The joined frame keeps the lift of a contact the later frame no longer carries, and the
    // changes the earlier one made.
    Frame last = FrameOf({lifted, Wants(3, Wanted::Hovering, 7, 7)});
    const Frame next = FrameOf({other, Wants(3, Wanted::Hovering, 8, 8)});
    ASSERT_TRUE(CanMerge(last, next));
    Merge(last, next);
    ASSERT_EQ(last.count, 3U);
    EXPECT_EQ(last.handOvers, 2U);
    EXPECT_EQ(last.contacts[0].id, 2U);
    EXPECT_EQ(last.contacts[1].id, 3U);
    EXPECT_EQ(last.contacts[1].position.x, 8);
    EXPECT_EQ(last.contacts[2].id, 1U);
    EXPECT_EQ(last.contacts[2].wanted, Wanted::Gone);
    EXPECT_TRUE(last.contacts[2].transition);
}

} // namespace
