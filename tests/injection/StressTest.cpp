// Host threads drive contacts while deliveries run, then the injector is released or destroyed:
// the frames arrive in the order they were handed over (moves that waited merged), every
// touch-down and lift arrives where it was made, and the system accepts every frame of these
// well-formed sequences.
#include <atomic>
#include <mutex>
#include <thread>

#include "support/TouchInjection.h"

namespace {

using orvo::pc::tavik::ITouchInjector;
using orvo::pc::tavik::TouchInjectorWin8;
using tavik::test::Frame;
using tavik::test::Sent;

constexpr int hostThreads = 6;
constexpr int cycles = 20;
// Present in every frame, it numbers the frames: its x is the frame's place in hand-over order.
constexpr int keeperId = 1000;
constexpr LONG keeperY = 1500;
constexpr uint64_t maxBacklog = 64;

enum class End { Release, Destruction };

class Stress : public testing::TestWithParam<End> {};

const Sent* Find(const Frame& frame, UINT32 id) {
    for (const Sent& s : frame)
        if (s.id == id)
            return &s;
    return nullptr;
}

TEST_P(Stress, FramesArriveInHandOverOrderWithEveryTouchDownAndLift) {
    std::shared_ptr<ITouchInjector> injector = TouchInjectorWin8::InitializeWin8TouchInjector();
    ASSERT_TRUE(injector);
    std::mutex handOver; // makes "number the frame, hand it over" one step between host threads
    int frames = 1;
    const TouchInjectorWin8& counts = static_cast<TouchInjectorWin8&>(*injector);
    auto inject = [&] {
        // These hosts hand frames over far faster than the system takes them; they keep their
        // backlog within what the injector holds without merging away a change of state.
        while (counts.FramesHandedOver() - counts.FramesAccepted() > maxBacklog)
            std::this_thread::yield();
        std::lock_guard<std::mutex> guard(handOver);
        ++frames;
        EXPECT_TRUE(injector->update_touch_abs(keeperId, frames, keeperY, false));
        EXPECT_TRUE(injector->inject_touches());
    };
    ASSERT_TRUE(injector->add_touch(keeperId, frames, keeperY, false));
    ASSERT_TRUE(injector->inject_touches());

    std::vector<std::vector<LONG>> written(hostThreads);
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < hostThreads; ++k)
        threads.emplace_back([&, k] {
            const LONG y = 100 + 100 * k;
            LONG x = 1;
            std::vector<LONG>& mine = written[static_cast<size_t>(k)];
            auto check = [&](bool ok) {
                if (!ok)
                    ++refused;
            };
            for (int cycle = 0; cycle < cycles; ++cycle) {
                check(injector->add_touch(k, ++x, y, false));
                mine.push_back(x);
                inject();
                check(injector->update_touch_abs(k, ++x, y, false));
                mine.push_back(x);
                inject();
                check(injector->update_touch(k, 1, 0, false));
                mine.push_back(++x);
                inject();
                check(injector->update_touch(k, 0, 0, true)); // lift to hover where it is
                inject();
                check(injector->update_touch_abs(k, ++x, y, true));
                mine.push_back(x);
                inject();
                check(injector->update_touch_abs(k, ++x, y, false)); // down again from hover
                mine.push_back(x);
                inject();
                check(injector->remove_touch(k));
                inject();
            }
        });
    for (std::thread& t : threads)
        t.join();
    // Deliveries are still under way.
    if (GetParam() == End::Release) {
        EXPECT_TRUE(injector->Release());
        EXPECT_EQ(counts.FramesDropped(), 0U);
        EXPECT_EQ(counts.FramesAccepted(), counts.FramesHandedOver());
        EXPECT_EQ(counts.FramesHandedOver(), static_cast<uint64_t>(frames) + 1);
    } else {
        injector.reset();
    }
    tavik::test::Settle();
    EXPECT_EQ(refused.load(), 0);

    // The calls carry the frames handed over in their order (moves that waited merged into one,
    // a keep-alive repeats a frame), then the closing frame.
    std::vector<Frame> calls;
    std::vector<tavik::sim::TouchInjectionCall> outcomes;
    for (const auto& call : tavik::sim::TouchInjectionCalls())
        if (call.kind == tavik::sim::TouchInjectionCall::Kind::Inject) {
            calls.push_back(tavik::test::Summary(call.contacts));
            outcomes.push_back(call);
        }
    size_t numbered = 0;
    LONG lastKeeper = 0;
    for (; numbered < calls.size(); ++numbered) {
        const Sent* keeper = Find(calls[numbered], keeperId);
        ASSERT_NE(keeper, nullptr);
        if (keeper->flags == 0x40000U || keeper->flags == 0x20000U || keeper->flags == 0x28000U)
            break;
        // A frame may take two calls (a move, then a lift there), and a keep-alive repeats one.
        ASSERT_GE(keeper->x, lastKeeper) << "frame " << numbered;
        lastKeeper = keeper->x;
        EXPECT_TRUE(outcomes[numbered].result)
            << "frame " << numbered << " error " << outcomes[numbered].error;
    }
    EXPECT_EQ(lastKeeper, static_cast<LONG>(frames)) << "the last frame handed over arrived";
    ASSERT_EQ(calls.size(), numbered + 1);
    EXPECT_TRUE(outcomes.back().result) << "the closing frame, error " << outcomes.back().error;
    EXPECT_TRUE(tavik::sim::ActiveTouchPointers().empty());
    // What each host thread wrote arrived in its order: every touch-down where it was made, every
    // lift, and the moves between them in order (some merged away).
    for (int k = 0; k < hostThreads; ++k) {
        const std::vector<LONG>& mine = written[static_cast<size_t>(k)];
        std::vector<LONG> downs;
        std::vector<LONG> wantedDowns;
        for (size_t i = 0; i < mine.size(); i += 5) {
            wantedDowns.push_back(mine[i]);     // added
            wantedDowns.push_back(mine[i + 4]); // down again from hover
        }
        size_t lifts = 0;
        size_t ends = 0;
        size_t at = 0; // in `mine`: every position seen is one written, in order
        for (size_t i = 0; i < calls.size(); ++i) {
            const Sent* contact = Find(calls[i], static_cast<UINT32>(k));
            if (contact == nullptr)
                continue;
            downs.insert(downs.end(), contact->flags == 0x10006U ? 1 : 0, contact->x);
            lifts += contact->flags == 0x40002U ? 1 : 0;
            ends += contact->flags == 0x40000U ? 1 : 0;
            while (at < mine.size() && mine[at] != contact->x)
                ++at;
            ASSERT_LT(at, mine.size()) << "thread " << k << " call " << i << " at " << contact->x;
        }
        EXPECT_EQ(downs, wantedDowns) << "thread " << k;
        EXPECT_EQ(lifts, static_cast<size_t>(cycles)) << "thread " << k;
        EXPECT_EQ(ends, static_cast<size_t>(cycles)) << "thread " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Injector, Stress, testing::Values(End::Release, End::Destruction),
                         [](const testing::TestParamInfo<End>& param) {
                             return param.param == End::Release ? "ThenRelease" : "ThenDestruction";
                         });

} // namespace
