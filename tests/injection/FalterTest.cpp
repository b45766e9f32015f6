// When the system falters - not ready for a while, a display change the injector cannot see, a
// refusal, a host that goes quiet, a shutdown in the middle - every touch the host made still
// reaches the system as a touch: a touch-down and, when it ends, an end, in order; and nothing is
// left active. On the strict machine with its timing rules on (the 100 ms expiry and the 0.1 ms
// not-ready window, in virtual time), under both readings of a refusal Windows says nothing of.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <tavik_win32/sim/Machine.h>

#include "support/TouchInjection.h"

namespace {

using orvo::pc::tavik::ITouchInjector;
using orvo::pc::tavik::TouchInjectorWin8;
using tavik::test::Frame;
using tavik::test::InjectCalls;

constexpr POINTER_FLAGS down = 0x10006U;
constexpr POINTER_FLAGS move = 0x20006U;
constexpr POINTER_FLAGS up = 0x40000U;
// More than the call and its three retries: the frame waits for the pool timer.
constexpr int stormLength = 8;

void Storm(int length = stormLength) {
    for (int i = 0; i < length; ++i)
        tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_NOT_READY);
}

// The accepted records of one pointer, in order.
std::vector<POINTER_FLAGS> SeenBy(UINT32 id) {
    std::vector<POINTER_FLAGS> seen;
    for (const Frame& frame : tavik::test::AcceptedFrames())
        for (const tavik::test::Sent& s : frame)
            if (s.id == id)
                seen.push_back(s.flags);
    return seen;
}

size_t Count(const std::vector<POINTER_FLAGS>& seen, POINTER_FLAGS flags) {
    size_t n = 0;
    for (const POINTER_FLAGS f : seen)
        n += f == flags ? 1 : 0;
    return n;
}

// The machine of every case: virtual time, the timing rules on, one reading of refusals.
class Falter : public testing::TestWithParam<bool> {
public:
    void SetUp() override { Start(); }

    void Start() {
        tavik::sim::UseVirtualTime(true);
        tavik::sim::SetTouchInjectionTimeoutRule(true);
        tavik::sim::SetTouchInjectionNotReadyRule(true);
        tavik::sim::TouchInjectionAssumptions readings;
        readings.refusalCancelsContacts = GetParam();
        readings.everyActivePointerInEveryCall = !mayLeaveOut;
        tavik::sim::SetTouchInjectionAssumptions(readings);
        injector = TouchInjectorWin8::InitializeWin8TouchInjector();
        ASSERT_TRUE(injector);
    }

    void Restart() {
        injector.reset();
        tavik::test::Settle();
        tavik::sim::Reset();
        Start();
    }

    TouchInjectorWin8& Counts() { return static_cast<TouchInjectorWin8&>(*injector); }

    // A frame, then 8 ms of the sensor's rate with its deliveries done.
    void Step(std::function<void(ITouchInjector&)> host) {
        host(*injector);
        EXPECT_TRUE(injector->inject_touches());
        tavik::test::Settle();
        tavik::sim::AdvanceMs(8);
        tavik::test::Settle();
    }

    // Touch 1 at (100, 100), then lift it, the lift refused in passing by `first` and then by
    // `second`: afresh has nothing to send, which leaves it open whether the system still holds 1.
    void LeaveAnEndOpen(DWORD first, DWORD second) {
        Step([](ITouchInjector& i) { i.add_touch(1, 100, 100, false); });
        tavik::sim::ScriptInjectTouchInput(FALSE, first);
        tavik::sim::ScriptInjectTouchInput(FALSE, second);
        Step([](ITouchInjector& i) { i.remove_touch(1); });
    }

    // Every pointer went down as often as the host touched with it, and ended: the system holds
    // nothing once the injector is released.
    void ExpectTouches(const std::map<UINT32, size_t>& touches) {
        EXPECT_TRUE(injector->Release());
        for (const auto& touch : touches) {
            const std::vector<POINTER_FLAGS> seen = SeenBy(touch.first);
            EXPECT_EQ(Count(seen, down), touch.second) << "pointer " << touch.first;
            EXPECT_FALSE(seen.empty() || seen.back() == down || seen.back() == move)
                << "pointer " << touch.first << " ends";
        }
        EXPECT_TRUE(tavik::sim::ActiveTouchPointers().empty());
        EXPECT_EQ(Counts().FramesDropped(), 0U);
        EXPECT_EQ(Counts().FramesAccepted(), Counts().FramesHandedOver());
    }

    std::shared_ptr<ITouchInjector> injector;
    // The machine takes a call that leaves out a pointer still active (and keeps the pointer).
    bool mayLeaveOut = false;
};

// The rows of the issue that a single host sequence shows.
TEST_P(Falter, EachFalterOfTheSystemLosesNoTouch) {
    struct Row {
        const char* name;
        std::function<void(Falter&)> run;
        std::map<UINT32, size_t> touches;
    };
    const Row rows[] = {
        {"Release while the closing frame meets a not-ready storm",
         [](Falter& t) {
             t.Step([](ITouchInjector& i) { i.add_touch(1, 100, 100, false); });
             Storm();
         },
         {{1, 1}}},
        {"a touch-down meets a storm, then the host lifts: down, then up",
         [](Falter& t) {
             Storm();
             t.injector->add_touch(1, 100, 100, false);
             EXPECT_TRUE(t.injector->inject_touches());
             t.injector->remove_touch(1);
             EXPECT_TRUE(t.injector->inject_touches());
             tavik::sim::AdvanceMs(50);
             tavik::test::Settle();
         },
         {{1, 1}}},
        {"a lift meets a storm, the same id touches again 16 ms later: up, then down",
         [](Falter& t) {
             t.Step([](ITouchInjector& i) { i.add_touch(1, 100, 100, false); });
             Storm();
             t.injector->remove_touch(1);
             EXPECT_TRUE(t.injector->inject_touches());
             tavik::sim::AdvanceMs(16);
             t.Step([](ITouchInjector& i) { i.add_touch(1, 100, 100, false); });
             tavik::sim::AdvanceMs(50);
         },
         {{1, 2}}},
        {"a move and a lift before one frame: the move, then the lift there",
         [](Falter& t) {
             t.Step([](ITouchInjector& i) { i.add_touch(1, 100, 100, false); });
             t.Step([](ITouchInjector& i) {
                 i.update_touch_abs(1, 300, 300, false);
                 i.remove_touch(1);
             });
             const std::vector<Frame> calls = tavik::test::AcceptedFrames();
             ASSERT_GE(calls.size(), 2U);
             EXPECT_EQ(calls[calls.size() - 2], (Frame{{1, move, 300, 300}}));
             EXPECT_EQ(calls.back(), (Frame{{1, up, 300, 300}}));
         },
         {{1, 1}}},
        {"a display change that keeps the desktop's bounds",
         [](Falter& t) {
             t.Step([](ITouchInjector& i) { i.add_touch(1, 100, 100, false); });
             tavik::sim::SetDesktop(0, 0, 1920, 1080, 1920, 1080);
             t.Step([](ITouchInjector& i) { i.update_touch(1, 5, 0, false); });
         },
         {{1, 2}}},
        {"a display change and back between two frames",
         [](Falter& t) {
             t.Step([](ITouchInjector& i) { i.add_touch(1, 100, 100, false); });
             tavik::sim::SetDesktop(0, 0, 1280, 720, 1280, 720);
             tavik::sim::SetDesktop(0, 0, 1920, 1080, 1920, 1080);
             t.Step([](ITouchInjector& i) { i.update_touch(1, 5, 0, false); });
         },
         {{1, 2}}},
        {"a refusal Windows says nothing of",
         [](Falter& t) {
             t.Step([](ITouchInjector& i) { i.add_touch(1, 100, 100, false); });
             tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_GEN_FAILURE);
             t.Step([](ITouchInjector& i) { i.update_touch(1, 5, 0, false); });
         },
         // Started afresh where the system had cancelled it; moved where it had not.
         {{1, GetParam() ? 2U : 1U}}},
        {"a held pointer, and a host quiet after an end the storm held back",
         [](Falter& t) {
             t.Step([](ITouchInjector& i) { i.add_touch(1, 100, 100, false); });
             Storm();
             t.injector->remove_touch(1);
             EXPECT_TRUE(t.injector->inject_touches());
             tavik::test::Settle();
             EXPECT_EQ(tavik::sim::ActiveTouchPointers().size(), 1U);
             // No call of the host's: the pool timer delivers the end.
             tavik::sim::AdvanceMs(60);
             EXPECT_TRUE(tavik::sim::ActiveTouchPointers().empty());
             EXPECT_EQ(SeenBy(1).back(), up);
         },
         {{1, 1}}},
        {"a hand-over the pool refuses",
         [](Falter& t) {
             tavik::sim::FailThreadPoolSubmissions(ERROR_NOT_ENOUGH_MEMORY);
             t.Step([](ITouchInjector& i) { i.add_touch(1, 100, 100, false); });
             // Delivered by the pool timer, not left for Release.
             EXPECT_EQ(tavik::sim::ActiveTouchPointers().size(), 1U);
             t.Step([](ITouchInjector& i) { i.update_touch(1, 5, 0, false); });
             EXPECT_EQ(SeenBy(1), (std::vector<POINTER_FLAGS>{down, move}));
         },
         {{1, 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Restart();
        tavik::test::LogCapture log;
        row.run(*this);
        ExpectTouches(row.touches);
        tavik::sim::FailThreadPoolSubmissions(ERROR_SUCCESS);
    }
}

// A storm before each step of a gesture: the gesture reaches the system whole, late.
TEST_P(Falter, AStormAtEachStepOfAGestureLosesNoTouch) {
    using HostStep = std::function<void(ITouchInjector&)>;
    struct Gesture {
        const char* name;
        std::vector<HostStep> steps;
        std::map<UINT32, size_t> touches;
    };
    const HostStep quiet = [](ITouchInjector&) { tavik::sim::AdvanceMs(300); };
    const Gesture gestures[] = {
        {"a tap",
         {[](ITouchInjector& i) { i.add_touch(1, 100, 100, false); },
          [](ITouchInjector& i) { i.remove_touch(1); }},
         {{1, 1}}},
        {"a drag",
         {[](ITouchInjector& i) { i.add_touch(1, 100, 100, false); },
          [](ITouchInjector& i) { i.update_touch_abs(1, 120, 100, false); },
          [](ITouchInjector& i) { i.update_touch_abs(1, 140, 100, false); },
          [](ITouchInjector& i) { i.remove_touch(1); }},
         {{1, 1}}},
        // The host says nothing for 300 ms while the finger stays: the keep-alive holds it.
        {"a press-and-hold",
         {[](ITouchInjector& i) { i.add_touch(1, 100, 100, false); }, quiet,
          [](ITouchInjector& i) { i.remove_touch(1); }},
         {{1, 1}}},
        {"a two-finger pinch",
         {[](ITouchInjector& i) {
              i.add_touch(1, 100, 100, false);
              i.add_touch(2, 300, 300, false);
          },
          [](ITouchInjector& i) {
              i.update_touch_abs(1, 150, 150, false);
              i.update_touch_abs(2, 250, 250, false);
          },
          [](ITouchInjector& i) {
              i.update_touch_abs(1, 190, 190, false);
              i.update_touch_abs(2, 210, 210, false);
          },
          [](ITouchInjector& i) {
              i.remove_touch(1);
              i.remove_touch(2);
          }},
         {{1, 1}, {2, 1}}},
    };
    for (const Gesture& gesture : gestures) {
        for (size_t stormAt = 0; stormAt < gesture.steps.size(); ++stormAt) {
            SCOPED_TRACE(std::string(gesture.name) + ", a storm before step " +
                         std::to_string(stormAt));
            Restart();
            tavik::test::LogCapture log;
            for (size_t step = 0; step < gesture.steps.size(); ++step) {
                if (step == stormAt)
                    Storm();
                Step(gesture.steps[step]);
            }
            tavik::sim::AdvanceMs(100);
            ExpectTouches(gesture.touches);
            EXPECT_EQ(Counts().RefusalsTimeout(), 0U) << "the system expired nothing";
            EXPECT_GE(Counts().RefusalsNotReady(), static_cast<uint64_t>(stormLength));
        }
    }
}

// What is traced is what was sent: a touch-down's line for each touch-down the system accepted,
// at the position it received, and none for a contact the delivery sent as a move.
TEST_P(Falter, ATouchDownIsTracedWhenTheSystemTookIt) {
    tavik::test::LogCapture log;
    Storm();
    injector->add_touch(1, 2000, 10, false);
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    EXPECT_TRUE(tavik::test::LinesOf(log, "inject_touches").empty()) << "not taken yet";
    tavik::sim::AdvanceMs(50);
    tavik::test::Settle();
    // Lifted and touched again before a frame: no lift, so it moves, and no second line.
    injector->update_touch_abs(1, 20, 20, true);
    injector->update_touch_abs(1, 30, 30, false);
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    EXPECT_EQ(SeenBy(1), (std::vector<POINTER_FLAGS>{down, move}));
    EXPECT_EQ(tavik::test::LinesOf(log, "inject_touches"),
              (std::vector<tavik::test::Line>{{tavik::test::LogLevel::Trace, 218,
                                               L"Suceed to inject touch down at {1: 1919, 10}"}}));
    EXPECT_TRUE(injector->Release());
}

// A lift refused twice by an error Windows says nothing of: as-is, then afresh, which has nothing
// to send, so it stays open whether the system still holds the contact. The same id then comes
// back hovering, and touches again: the next frames settle it without waiting for the system's
// expiry, under either reading, and both touches reach the system.
TEST_P(Falter, AnEndLeftOpenBySecondRefusalIsSettledByTheNextFrames) {
    tavik::test::LogCapture log; // the incidents' lines
    LeaveAnEndOpen(ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED);
    Step([](ITouchInjector& i) { i.add_touch(1, 300, 100, true); });
    EXPECT_EQ(Counts().FramesAccepted(), Counts().FramesHandedOver()) << "the hover waits";
    Step([](ITouchInjector& i) { i.update_touch_abs(1, 300, 100, false); });
    Step([](ITouchInjector& i) { i.remove_touch(1); });
    EXPECT_EQ(Counts().Restarts(), 0U) << "settled by the system's expiry, not by the frames";
    // At most the hover's first call and its two resends, before the open reading is tried.
    EXPECT_LE(Counts().RefusalsInvalidParameter(), 3U);
    ExpectTouches({{1, 2}});
    // A system that kept the contact hears its end first (where it holds it), then the new ones.
    const std::vector<POINTER_FLAGS> seen =
        GetParam() ? std::vector<POINTER_FLAGS>{down, 0x20002U, down, up}
                   : std::vector<POINTER_FLAGS>{down, up, 0x20002U, down, up};
    EXPECT_EQ(SeenBy(1), seen);
}

// As above, but the call that ends the doubted contact meets a not-ready storm: the end is still
// owed when the storm is over, so the host's new touch of the same id goes down after it, and is
// no move of the old one.
TEST_P(Falter, AnEndLeftOpenAndOwedThroughAStormStillGoesFirst) {
    tavik::test::LogCapture log; // the incidents' lines
    LeaveAnEndOpen(ERROR_INVALID_PARAMETER, ERROR_ACCESS_DENIED);
    Storm(4);
    Step([](ITouchInjector& i) { i.add_touch(1, 300, 100, false); });
    tavik::sim::AdvanceMs(20);
    tavik::test::Settle();
    Step([](ITouchInjector& i) { i.remove_touch(1); });
    ExpectTouches({{1, 2}});
    // A system that cancelled the contact on the first refusal needs no end.
    const std::vector<POINTER_FLAGS> seen = GetParam()
                                                ? std::vector<POINTER_FLAGS>{down, down, up}
                                                : std::vector<POINTER_FLAGS>{down, up, down, up};
    EXPECT_EQ(SeenBy(1), seen);
}

// Two ends left open, the older since cancelled by a display change the injector could not see:
// a hover, then a touch whose lift is refused twice. When the same id touches again, the
// system holds only the later one; its end goes out, then the new touch, within a few calls and
// without waiting for the system's expiry.
TEST_P(Falter, OfTwoEndsLeftOpenOnlyTheOneStillHeldIsEnded) {
    tavik::test::LogCapture log; // the incidents' lines
    Step([](ITouchInjector& i) { i.add_touch(2, 500, 500, true); });
    tavik::sim::SetDesktop(0, 0, 1920, 1080, 1920, 1080);
    Step([](ITouchInjector& i) {
        i.remove_touch(2);
        i.add_touch(1, 100, 100, false);
    });
    tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_ACCESS_DENIED);
    tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_ACCESS_DENIED);
    Step([](ITouchInjector& i) { i.remove_touch(1); });
    Step([](ITouchInjector& i) { i.add_touch(1, 300, 100, false); });
    Step([](ITouchInjector& i) { i.remove_touch(1); });
    EXPECT_EQ(Counts().Restarts(), 0U) << "settled by the frames, not by the system's expiry";
    EXPECT_EQ(Counts().FramesAccepted(), Counts().FramesHandedOver());
    // The hover's end twice and afresh's; then the touch as-is twice, afresh, and both ends.
    EXPECT_LE(Counts().RefusalsInvalidParameter(), 6U);
    ExpectTouches({{1, 2}});
    const std::vector<POINTER_FLAGS> seen = GetParam()
                                                ? std::vector<POINTER_FLAGS>{down, down, up}
                                                : std::vector<POINTER_FLAGS>{down, up, down, up};
    EXPECT_EQ(SeenBy(1), seen);
}

// As above, but the call that ends the doubted contact meets a refusal of its own. The frame
// as-is, refused twice already, is not tried again before it: the later try sends afresh (the
// same call here, nothing being held), refused as often as the end, and then the end again.
TEST_P(Falter, ARefusedEndOfADoubtedContactIsTriedAgainBeforeTheReadingsRefusedMore) {
    tavik::test::LogCapture log; // the incidents' lines
    LeaveAnEndOpen(ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED);
    tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_ACCESS_DENIED);
    Step([](ITouchInjector& i) { i.add_touch(1, 300, 100, false); });
    tavik::sim::AdvanceMs(20);
    tavik::test::Settle();
    Step([](ITouchInjector& i) { i.remove_touch(1); });
    ExpectTouches({{1, 2}});
    if (GetParam())
        return; // the first refusal cancelled the contact: the new touch goes down afresh
    // The touch-down as-is, again and afresh; the end (refused as scripted); afresh; the end,
    // and the touch.
    EXPECT_EQ(Counts().RefusalsInvalidParameter(), 4U);
    EXPECT_EQ(SeenBy(1), (std::vector<POINTER_FLAGS>{down, up, down, up}));
}

// A hover's end left open, since cancelled by a display change the injector could not see, and a
// call accepted after it; then a move of the host's touch meets refusals the system says nothing
// of, one after another, over several tries. The stale hover, which the frame does not name, is
// no reason to refuse it: its end is not tried again on every try.
TEST_P(Falter, AnEndLeftOpenThatACallSinceLeftOutIsNotEndedOnEveryTry) {
    tavik::test::LogCapture log; // the incidents' lines
    Step([](ITouchInjector& i) { i.add_touch(2, 500, 500, true); });
    tavik::sim::SetDesktop(0, 0, 1920, 1080, 1920, 1080);
    Step([](ITouchInjector& i) {
        i.remove_touch(2);
        i.add_touch(1, 100, 100, false);
    });
    constexpr size_t passing = 6;
    for (size_t k = 0; k < passing; ++k)
        tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_ACCESS_DENIED);
    Step([](ITouchInjector& i) { i.update_touch_abs(1, 110, 100, false); });
    tavik::sim::AdvanceMs(40);
    tavik::test::Settle();
    Step([](ITouchInjector& i) { i.remove_touch(1); });
    EXPECT_EQ(Counts().Restarts(), 0U);
    EXPECT_EQ(Counts().FramesAccepted(), Counts().FramesHandedOver());
    // The display change's two; then one for each refusal: the frame as-is after a cancel, or
    // afresh where the system changed nothing.
    EXPECT_LE(Counts().RefusalsInvalidParameter(), 2 + passing);
    // A system that cancels on a refusal takes the touch down afresh.
    ExpectTouches({{1, GetParam() ? 2 : 1}});
}

// An unseen display change, then a refusal that meets the frame started afresh (the right
// reading then, whichever the system takes): afresh goes out again before anything else.
TEST_P(Falter, APassingRefusalOfAfreshAfterAnUnseenDisplayChangeSendsAfreshAgain) {
    tavik::test::LogCapture log; // the incidents' lines
    Step([](ITouchInjector& i) { i.add_touch(1, 100, 100, false); });
    tavik::sim::SetDesktop(0, 0, 1920, 1080, 1920, 1080);
    tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_ACCESS_DENIED);
    Step([](ITouchInjector& i) { i.update_touch(1, 5, 0, false); });
    // The move as-is, again; afresh (refused as scripted); afresh again.
    EXPECT_EQ(Counts().RefusalsInvalidParameter(), 2U);
    EXPECT_EQ(Counts().RefusalsOther(), 1U);
    ExpectTouches({{1, 2}});
}

// Where a call may leave out an active pointer and a refusal changes nothing, a lift refused
// twice in passing leaves the contacts active although the frame started afresh was taken
// without them. When the host touches with one of their ids again, or needs the room they take,
// the pointers of that refusal are ended together, and every touch goes down; nothing waits for
// the system's expiry.
TEST_P(Falter, PointersLeftActiveByAFrameThatLeftThemOutAreEndedWhenTheirIdOrRoomIsNeeded) {
    mayLeaveOut = true;
    tavik::test::LogCapture log; // the incidents' lines
    // 1 and 2 lift in a frame that touches with 3; the lift is refused twice in passing.
    const auto leaveTwoActive = [this] {
        Restart();
        Step([](ITouchInjector& i) {
            i.add_touch(1, 100, 100, false);
            i.add_touch(2, 200, 100, false);
        });
        tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_ACCESS_DENIED);
        tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_ACCESS_DENIED);
        Step([](ITouchInjector& i) {
            i.remove_touch(1);
            i.remove_touch(2);
            i.add_touch(3, 300, 100, false);
        });
    };
    leaveTwoActive();
    EXPECT_EQ(tavik::sim::ActiveTouchPointers().size(), GetParam() ? 1U : 3U);
    Step([](ITouchInjector& i) { i.add_touch(2, 250, 250, false); });
    Step([](ITouchInjector& i) { i.add_touch(1, 150, 150, false); });
    EXPECT_EQ(Counts().Restarts(), 0U);
    // Under the reading that changes nothing: the touch-down of 2 as-is, again and afresh, then
    // the end of both; 1 then goes down at once.
    EXPECT_LE(Counts().RefusalsInvalidParameter(), 3U);
    ExpectTouches({{1, 2}, {2, 2}, {3, 1}});

    if (GetParam())
        return; // a system that cancels on a refusal keeps no pointer the frame left out
    // Room for the frame's contacts only once the pointers left active go.
    leaveTwoActive();
    std::map<UINT32, size_t> touches{{1, 1}, {2, 1}, {3, 1}};
    Step([&](ITouchInjector& i) {
        for (int id = 4; id < 22; ++id) {
            EXPECT_TRUE(i.add_touch(id, 10 * id, 500, false));
            touches[static_cast<UINT32>(id)] = 1;
        }
    });
    EXPECT_EQ(Counts().FramesAccepted(), Counts().FramesHandedOver());
    EXPECT_LE(Counts().RefusalsInvalidParameter(), 3U);
    ExpectTouches(touches);
}

// Every call answers not ready, and the host goes on handing frames over: its calls and another
// thread's never wait for the system, Release returns within its bound (without holding the
// host's lock), and what waits merges into one frame instead of growing.
TEST_P(Falter, AHostThatKeepsInjectingThroughAStormIsNeverHeldUp) {
    // Every call, for as long as the storm lasts: the system's expiry would end it first.
    tavik::sim::SetTouchInjectionTimeoutRule(false);
    tavik::test::LogCapture log;
    EXPECT_TRUE(injector->add_touch(1, 100, 100, false));
    EXPECT_TRUE(injector->inject_touches());
    tavik::test::Settle();
    Storm(100000);
    for (int i = 0; i < 5000; ++i) {
        EXPECT_TRUE(injector->update_touch_abs(1, 100 + i % 200, 100, false));
        EXPECT_TRUE(injector->inject_touches());
    }
    tavik::test::Settle(); // the delivery waits for its timer, which no clock moves
    EXPECT_EQ(Counts().FramesHandedOver(), 5001U);
    EXPECT_EQ(Counts().FramesAccepted(), 1U);
    // Release delivers on this thread and pauses between its retries; meanwhile, during its first
    // system call, another thread's table operation answers at once (false: the injector is
    // released). Waited for a few seconds at most, so that a fault fails the test, not hangs it.
    std::atomic<bool> started{false};
    std::atomic<bool> answered{false};
    std::atomic<bool> refused{false};
    std::atomic<bool> answeredDuringRelease{false};
    tavik::sim::SetInjectTouchInputObserver([&](UINT32, const POINTER_TOUCH_INFO*) {
        if (started.exchange(true))
            return;
        std::thread asker([&] {
            refused = !injector->add_touch(2, 5, 5, false);
            answered = true;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!answered.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        answeredDuringRelease = answered.load();
        asker.detach();
    });
    EXPECT_TRUE(injector->Release());
    while (!answered.load())
        std::this_thread::yield();
    tavik::sim::SetInjectTouchInputObserver(nullptr);
    EXPECT_TRUE(refused.load());
    EXPECT_TRUE(answeredDuringRelease.load()) << "add_touch waited for Release";
    // The frames merged into one waiting frame, given up with the closing one.
    EXPECT_EQ(Counts().FramesHandedOver(), 5002U);
    EXPECT_EQ(Counts().FramesAccepted(), 1U);
    EXPECT_EQ(Counts().FramesDropped(), 5001U);
    EXPECT_EQ(Counts().RefusalsNotReady(), tavik::sim::TouchInjectionCounters().refusedNotReady);
    // Past Release's bound (beyond the system's 100 ms expiry) Windows has cancelled what the
    // closing frame could not end.
    EXPECT_EQ(tavik::sim::ActiveTouchPointers().size(), 1U);
    tavik::sim::ForgetActiveTouchPointers();
}

INSTANTIATE_TEST_SUITE_P(Readings, Falter, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                             return param.param ? "RefusalCancels" : "RefusalChangesNothing";
                         });

// Release races the delivery of a lift that meets the system's not-ready: whichever comes first,
// the system ends the contact. Run many times, in real time, so that the thread sanitizer sees
// every interleaving it can.
TEST(ReleaseRace, TheClosingFrameAlwaysEndsTheContact) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int runs = 2000;
#else
    constexpr int runs = 5000;
#endif
    for (int run = 0; run < runs; ++run) {
        tavik::sim::Reset();
        std::shared_ptr<ITouchInjector> injector = TouchInjectorWin8::InitializeWin8TouchInjector();
        ASSERT_TRUE(injector);
        EXPECT_TRUE(injector->add_touch(1, 10, 10, false));
        EXPECT_TRUE(injector->inject_touches());
        ASSERT_TRUE(tavik::sim::WaitForThreadPoolIdle());
        tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_NOT_READY);
        EXPECT_TRUE(injector->remove_touch(1));
        EXPECT_TRUE(injector->inject_touches());
        EXPECT_TRUE(injector->Release());
        ASSERT_TRUE(tavik::sim::ActiveTouchPointers().empty()) << "run " << run;
        injector.reset();
        ASSERT_TRUE(tavik::sim::WaitForThreadPoolIdle());
    }
}

} // namespace
