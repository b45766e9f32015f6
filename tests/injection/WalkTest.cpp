// Every sequence of host operations over two contacts, each run against the simulated system
// with all of its checks and its timing rules (the 100 ms expiry, the 0.1 ms not-ready window) in
// virtual time, and with the system faltering in between (not-ready storms, refusals, a display
// change the injector cannot see, the host quiet for a while), under each reading of the
// machine's assumptions: the system refuses a call by its own checks only while the injector
// recovers from what it could not see, every touch the host made reaches the system as a
// touch-down, no frame is dropped, and nothing is left active once the injector is released.
#include <array>
#include <map>
#include <ostream>
#include <random>
#include <string>

#include "support/TouchInjection.h"

namespace {

using orvo::pc::tavik::ITouchInjector;
using orvo::pc::tavik::TouchInjectorWin8;

// The operations of one step. Positions alternate between two places on the desktop; "outside"
// is far beyond it, which the injector must clamp.
enum class Op {
    AddTouching,
    AddHovering,
    TouchAtA,
    TouchAtB,
    HoverAtA,
    HoverAtB,
    TouchOutside,
    Remove,
    Inject,
    Clear,
    Release,
    // The system faltering.
    Storm,         // the next calls are not ready, longer than one delivery's retries
    Refuse,        // the next call is refused with a code Windows says nothing of
    UnseenChange,  // a display change that keeps the desktop's bounds
    Wait,          // 60 ms with the host quiet
};

struct Step {
    Op op;
    int id;
};

// The host's operations first, then the system's falters.
constexpr size_t hostOperations = 19;
constexpr std::array<Step, 23> alphabet = {{
    {Op::AddTouching, 1}, {Op::AddHovering, 1}, {Op::TouchAtA, 1},     {Op::TouchAtB, 1},
    {Op::HoverAtA, 1},    {Op::HoverAtB, 1},    {Op::TouchOutside, 1}, {Op::Remove, 1},
    {Op::AddTouching, 2}, {Op::AddHovering, 2}, {Op::TouchAtA, 2},     {Op::TouchAtB, 2},
    {Op::HoverAtA, 2},    {Op::HoverAtB, 2},    {Op::TouchOutside, 2}, {Op::Remove, 2},
    {Op::Inject, 0},      {Op::Clear, 0},       {Op::Release, 0},      {Op::Storm, 0},
    {Op::Refuse, 0},      {Op::UnseenChange, 0}, {Op::Wait, 0},
}};

const char* Name(Op op) {
    switch (op) {
    case Op::AddTouching:
        return "add touching";
    case Op::AddHovering:
        return "add hovering";
    case Op::TouchAtA:
        return "touch at A";
    case Op::TouchAtB:
        return "touch at B";
    case Op::HoverAtA:
        return "hover at A";
    case Op::HoverAtB:
        return "hover at B";
    case Op::TouchOutside:
        return "touch outside";
    case Op::Remove:
        return "remove";
    case Op::Inject:
        return "inject";
    case Op::Clear:
        return "clear";
    case Op::Release:
        return "Release";
    case Op::Storm:
        return "a not-ready storm";
    case Op::Refuse:
        return "a refusal";
    case Op::UnseenChange:
        return "a display change keeping the bounds";
    case Op::Wait:
        return "60 ms quiet";
    }
    return "?";
}

// One step; `host` follows what the host asked, `unseen` counts what the injector could not see.
void Run(ITouchInjector& injector, const Step& step, tavik::test::HostTouches& host,
         size_t& unseen, bool& released) {
    const int a = 100 * step.id;
    switch (step.op) {
    case Op::AddTouching:
        host.Added(step.id, false, injector.add_touch(step.id, a, a, false));
        return;
    case Op::AddHovering:
        host.Added(step.id, true, injector.add_touch(step.id, a, a, true));
        return;
    case Op::TouchAtA:
        host.Updated(step.id, false, injector.update_touch_abs(step.id, a + 10, a, false));
        return;
    case Op::TouchAtB:
        host.Updated(step.id, false, injector.update_touch_abs(step.id, a + 20, a + 5, false));
        return;
    case Op::HoverAtA:
        host.Updated(step.id, true, injector.update_touch_abs(step.id, a + 10, a, true));
        return;
    case Op::HoverAtB:
        host.Updated(step.id, true, injector.update_touch_abs(step.id, a + 20, a + 5, true));
        return;
    case Op::TouchOutside:
        host.Updated(step.id, false, injector.update_touch_abs(step.id, -5000, 90000, false));
        return;
    case Op::Remove:
        host.Removed(step.id, injector.remove_touch(step.id));
        return;
    case Op::Inject:
        if (injector.inject_touches() && !host.Empty())
            host.HandedOver(false);
        return;
    case Op::Clear:
        if (injector.clear_touches() && !host.Empty())
            host.HandedOver(true);
        return;
    case Op::Release:
        injector.Release();
        if (!released && !host.Empty())
            host.HandedOver(true);
        released = true;
        return;
    case Op::Storm:
        for (int i = 0; i < 6; ++i)
            tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_NOT_READY);
        return;
    case Op::Refuse:
        tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_GEN_FAILURE);
        ++unseen;
        return;
    case Op::UnseenChange:
        tavik::sim::WaitForThreadPoolIdle();
        tavik::sim::SetDesktop(0, 0, 1920, 1080, 1920, 1080);
        ++unseen;
        return;
    case Op::Wait:
        tavik::sim::WaitForThreadPoolIdle();
        tavik::sim::AdvanceMs(60);
        return;
    }
}

std::string Describe(const std::vector<size_t>& sequence) {
    std::string text;
    for (const size_t index : sequence) {
        const Step& step = alphabet[index];
        text += std::string(text.empty() ? "" : ", ") + Name(step.op);
        if (step.id != 0)
            text += " " + std::to_string(step.id);
    }
    return text;
}

// One run of `sequence`, then an inject and a Release, on a machine with `readings`; false with
// what went wrong.
bool Accepted(const std::vector<size_t>& sequence, std::string& what,
              const tavik::sim::TouchInjectionAssumptions& readings = {}, double scale = 1.0) {
    tavik::sim::Reset();
    tavik::sim::UseVirtualTime(true);
    tavik::sim::SetDisplayScale(scale);
    tavik::sim::SetTouchInjectionTimeoutRule(true);
    tavik::sim::SetTouchInjectionNotReadyRule(true);
    tavik::sim::SetTouchInjectionAssumptions(readings);
    // A released injector's refusal to inject is logged; the verdict comes from the system.
    orvo::pc::log::MarbleLogger::getInstance().SetSink([](const orvo::pc::log::LogRecord&) {});
    std::shared_ptr<ITouchInjector> injector = TouchInjectorWin8::InitializeWin8TouchInjector();
    if (!injector) {
        what = "no injector";
        return false;
    }
    tavik::test::HostTouches host;
    size_t unseen = 0;
    bool released = false;
    for (const size_t index : sequence)
        Run(*injector, alphabet[index], host, unseen, released);
    Run(*injector, Step{Op::Inject, 0}, host, unseen, released);
    Run(*injector, Step{Op::Release, 0}, host, unseen, released);
    const auto& counts = static_cast<const TouchInjectorWin8&>(*injector);
    const uint64_t dropped = counts.FramesDropped();
    const uint64_t handedOver = counts.FramesHandedOver();
    const uint64_t accepted = counts.FramesAccepted();
    injector.reset();
    const tavik::sim::TouchInjectionCounts c = tavik::sim::TouchInjectionCounters();
    const uint64_t byChecks = c.refusedInvalidParameter + c.refusedAccessDenied;
    // One unseen change costs the frame that met it and the same frame once more.
    if (byChecks > 2 * unseen) {
        what = std::to_string(byChecks) + " call(s) refused by the system's checks";
        return false;
    }
    if (dropped != 0 || accepted != handedOver) {
        what = std::to_string(handedOver - accepted) + " frame(s) not delivered";
        return false;
    }
    const std::map<UINT32, size_t> downs = tavik::test::AcceptedTouchDowns();
    for (const auto& touch : host.Touches()) {
        const auto seen = downs.find(touch.first);
        if (seen == downs.end() || seen->second < touch.second) {
            what = "a touch of pointer " + std::to_string(touch.first) + " never went down";
            return false;
        }
    }
    if (!tavik::sim::ActiveTouchPointers().empty()) {
        what = "pointers left active";
        return false;
    }
    return true;
}

// Every sequence of the host's operations up to walkDepth steps is run, and every sequence of
// host operations and falters up to falterDepth; then sampledRuns sequences of sampledDepth
// steps drawn at random (with a fixed seed, so that a failure repeats). Each of the machine's
// assumptions is also switched off in turn for a shorter walk. Sanitizer builds walk less, as
// each run costs them tens of times more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t walkDepth = 3;
constexpr size_t falterDepth = 2;
constexpr size_t readingDepth = 2;
constexpr size_t sampledRuns = 2000;
constexpr size_t readingRuns = 200;
#else
constexpr size_t walkDepth = 5;
constexpr size_t falterDepth = 4;
constexpr size_t readingDepth = 3;
constexpr size_t sampledRuns = 40000;
constexpr size_t readingRuns = 3000;
#endif
constexpr size_t sampledDepth = 7;

bool WalkFrom(std::vector<size_t>& sequence, size_t depth, size_t letters, size_t& runs,
              const tavik::sim::TouchInjectionAssumptions& readings = {}, double scale = 1.0) {
    for (size_t index = 0; index < letters; ++index) {
        sequence.push_back(index);
        std::string what;
        ++runs;
        if (!Accepted(sequence, what, readings, scale)) {
            ADD_FAILURE() << Describe(sequence) << ": " << what;
            return false;
        }
        if (depth > 1 && !WalkFrom(sequence, depth - 1, letters, runs, readings, scale))
            return false;
        sequence.pop_back();
    }
    return true;
}

// One test per first step, so that the walk's parts run side by side.
class Walk : public testing::TestWithParam<size_t> {};

TEST_P(Walk, EverySequenceOfHostOperationsIsAccepted) {
    size_t runs = 1;
    std::vector<size_t> sequence{GetParam()};
    std::string what;
    ASSERT_TRUE(Accepted(sequence, what)) << Describe(sequence) << ": " << what;
    ASSERT_TRUE(WalkFrom(sequence, walkDepth - 1, hostOperations, runs));
    EXPECT_GT(runs, hostOperations);
}

INSTANTIATE_TEST_SUITE_P(FirstStep, Walk, testing::Range<size_t>(0, hostOperations));

class FalterWalk : public testing::TestWithParam<size_t> {};

TEST_P(FalterWalk, EverySequenceWithTheSystemFalteringLosesNoTouch) {
    size_t runs = 1;
    std::vector<size_t> sequence{GetParam()};
    std::string what;
    ASSERT_TRUE(Accepted(sequence, what)) << Describe(sequence) << ": " << what;
    ASSERT_TRUE(WalkFrom(sequence, falterDepth - 1, alphabet.size(), runs));
}

INSTANTIATE_TEST_SUITE_P(FirstStep, FalterWalk, testing::Range<size_t>(0, alphabet.size()));

TEST(RandomWalk, LongSequencesDrawnAtRandomAreAccepted) {
    std::mt19937 random(20261224);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::vector<size_t> sequence(sampledDepth);
    for (size_t run = 0; run < sampledRuns; ++run) {
        for (size_t& index : sequence)
            index = pick(random);
        std::string what;
        ASSERT_TRUE(Accepted(sequence, what)) << Describe(sequence) << ": " << what;
    }
}

// Each rule the simulated system holds beyond Windows' documentation, switched off: the injector
// is right under either reading.
struct Reading {
    const char* name;
    tavik::sim::TouchInjectionAssumptions readings;
    double scale; // of the desktop, for the DPI-unaware pool threads the delivery runs on
};

void PrintTo(const Reading& reading, std::ostream* os) {
    *os << reading.name;
}

tavik::sim::TouchInjectionAssumptions Without(bool tavik::sim::TouchInjectionAssumptions::*rule) {
    tavik::sim::TouchInjectionAssumptions readings;
    readings.*rule = false;
    return readings;
}

class ReadingWalk : public testing::TestWithParam<Reading> {};

TEST_P(ReadingWalk, TheInjectorIsRightUnderEitherReading) {
    size_t runs = 0;
    std::vector<size_t> sequence;
    ASSERT_TRUE(WalkFrom(sequence, readingDepth, alphabet.size(), runs, GetParam().readings,
                         GetParam().scale));
    std::mt19937 random(20261225);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    sequence.resize(sampledDepth);
    for (size_t run = 0; run < readingRuns; ++run) {
        for (size_t& index : sequence)
            index = pick(random);
        std::string what;
        ASSERT_TRUE(Accepted(sequence, what, GetParam().readings, GetParam().scale))
            << Describe(sequence) << ": " << what;
    }
}

using A = tavik::sim::TouchInjectionAssumptions;
INSTANTIATE_TEST_SUITE_P(
    Assumptions, ReadingWalk,
    testing::Values(
        Reading{"ARefusalChangesNothing", Without(&A::refusalCancelsContacts), 1.0},
        Reading{"ACallMayLeaveOutAPointer", Without(&A::everyActivePointerInEveryCall), 1.0},
        Reading{"AnEmptyCallIsTaken", Without(&A::emptyCallRefused), 1.0},
        Reading{"AnIdMayComeTwice", Without(&A::duplicateIdRefused), 1.0},
        Reading{"OtherFlagBitsAreIgnored", Without(&A::onlyDocumentedFlags), 1.0},
        Reading{"PositionsInPhysicalPixelsAtOneAndAHalf", A{}, 1.5},
        Reading{"PositionsAreTheCallersOwnAtOneAndAHalf", Without(&A::positionsInPhysicalPixels),
                1.5}),
    [](const testing::TestParamInfo<Reading>& param) { return std::string(param.param.name); });

} // namespace
