// Every sequence of host operations over two contacts, each run against the simulated system
// with all of its checks: no frame is refused, and nothing is left active once the injector is
// released.
#include <array>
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
};

struct Step {
    Op op;
    int id;
};

constexpr std::array<Step, 19> alphabet = {{
    {Op::AddTouching, 1}, {Op::AddHovering, 1}, {Op::TouchAtA, 1},     {Op::TouchAtB, 1},
    {Op::HoverAtA, 1},    {Op::HoverAtB, 1},    {Op::TouchOutside, 1}, {Op::Remove, 1},
    {Op::AddTouching, 2}, {Op::AddHovering, 2}, {Op::TouchAtA, 2},     {Op::TouchAtB, 2},
    {Op::HoverAtA, 2},    {Op::HoverAtB, 2},    {Op::TouchOutside, 2}, {Op::Remove, 2},
    {Op::Inject, 0},      {Op::Clear, 0},       {Op::Release, 0},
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
    }
    return "?";
}

void Run(ITouchInjector& injector, const Step& step) {
    const int a = 100 * step.id;
    switch (step.op) {
    case Op::AddTouching:
        injector.add_touch(step.id, a, a, false);
        return;
    case Op::AddHovering:
        injector.add_touch(step.id, a, a, true);
        return;
    case Op::TouchAtA:
        injector.update_touch_abs(step.id, a + 10, a, false);
        return;
    case Op::TouchAtB:
        injector.update_touch_abs(step.id, a + 20, a + 5, false);
        return;
    case Op::HoverAtA:
        injector.update_touch_abs(step.id, a + 10, a, true);
        return;
    case Op::HoverAtB:
        injector.update_touch_abs(step.id, a + 20, a + 5, true);
        return;
    case Op::TouchOutside:
        injector.update_touch_abs(step.id, -5000, 90000, false);
        return;
    case Op::Remove:
        injector.remove_touch(step.id);
        return;
    case Op::Inject:
        injector.inject_touches();
        return;
    case Op::Clear:
        injector.clear_touches();
        return;
    case Op::Release:
        injector.Release();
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

// One run of `sequence`, then an inject and a Release; false with what went wrong.
bool Accepted(const std::vector<size_t>& sequence, std::string& what) {
    tavik::sim::Reset();
    // A released injector's refusal to inject is logged; the verdict comes from the system.
    orvo::pc::log::MarbleLogger::getInstance().SetSink([](const orvo::pc::log::LogRecord&) {});
    std::shared_ptr<ITouchInjector> injector = TouchInjectorWin8::InitializeWin8TouchInjector();
    if (!injector) {
        what = "no injector";
        return false;
    }
    for (const size_t index : sequence)
        Run(*injector, alphabet[index]);
    injector->inject_touches();
    injector->Release();
    injector.reset();
    const tavik::sim::TouchInjectionCounts counts = tavik::sim::TouchInjectionCounters();
    if (counts.injectCalls != counts.injectAccepted) {
        what = std::to_string(counts.injectCalls - counts.injectAccepted) + " frame(s) refused";
        return false;
    }
    if (!tavik::sim::ActiveTouchPointers().empty()) {
        what = "pointers left active";
        return false;
    }
    return true;
}

// Every sequence up to walkDepth steps is run, then sampledRuns sequences of sampledDepth steps
// drawn at random (with a fixed seed, so that a failure repeats). Sanitizer builds walk less, as
// each run costs them tens of times more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t walkDepth = 3;
constexpr size_t sampledRuns = 2000;
#else
constexpr size_t walkDepth = 5;
constexpr size_t sampledRuns = 40000;
#endif
constexpr size_t sampledDepth = 7;

bool WalkFrom(std::vector<size_t>& sequence, size_t depth, size_t& runs) {
    for (size_t index = 0; index < alphabet.size(); ++index) {
        sequence.push_back(index);
        std::string what;
        ++runs;
        if (!Accepted(sequence, what)) {
            ADD_FAILURE() << Describe(sequence) << ": " << what;
            return false;
        }
        if (depth > 1 && !WalkFrom(sequence, depth - 1, runs))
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
    ASSERT_TRUE(WalkFrom(sequence, walkDepth - 1, runs));
    EXPECT_GT(runs, alphabet.size());
}

INSTANTIATE_TEST_SUITE_P(FirstStep, Walk, testing::Range<size_t>(0, alphabet.size()));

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

} // namespace
