// Host threads drive contacts while deliveries run, then the injector is released or destroyed:
// every frame the system accepted arrives once, in the order it was handed over, and the system
// accepts every frame of these well-formed sequences.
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

enum class End { Release, Destruction };

class Stress : public testing::TestWithParam<End> {};

const Sent* Find(const Frame& frame, UINT32 id) {
    for (const Sent& s : frame)
        if (s.id == id)
            return &s;
    return nullptr;
}

TEST_P(Stress, EveryAcceptedFrameArrivesOnceInHandOverOrder) {
    std::shared_ptr<ITouchInjector> injector = TouchInjectorWin8::InitializeWin8TouchInjector();
    ASSERT_TRUE(injector);
    std::mutex handOver; // makes "number the frame, hand it over" one step between host threads
    int frames = 1;
    auto inject = [&] {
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
    if (GetParam() == End::Release)
        EXPECT_TRUE(injector->Release());
    else
        injector.reset();
    tavik::test::Settle();
    EXPECT_EQ(refused.load(), 0);

    // The calls are every frame handed over, each once and in order, then the closing frame.
    std::vector<Frame> calls;
    std::vector<tavik::sim::TouchInjectionCall> outcomes;
    for (const auto& call : tavik::sim::TouchInjectionCalls())
        if (call.kind == tavik::sim::TouchInjectionCall::Kind::Inject) {
            calls.push_back(tavik::test::Summary(call.contacts));
            outcomes.push_back(call);
        }
    size_t numbered = 0;
    for (; numbered < calls.size(); ++numbered) {
        const Sent* keeper = Find(calls[numbered], keeperId);
        ASSERT_NE(keeper, nullptr);
        if (keeper->flags == 0x40000U || keeper->flags == 0x20000U || keeper->flags == 0x28000U)
            break;
        ASSERT_EQ(keeper->x, static_cast<LONG>(numbered + 1)) << "frame " << numbered;
        EXPECT_TRUE(outcomes[numbered].result)
            << "frame " << numbered << " error " << outcomes[numbered].error;
    }
    EXPECT_EQ(numbered, static_cast<size_t>(frames));
    ASSERT_EQ(calls.size(), numbered + 1);
    EXPECT_TRUE(outcomes.back().result) << "the closing frame, error " << outcomes.back().error;
    EXPECT_TRUE(tavik::sim::ActiveTouchPointers().empty());
    // What each host thread wrote arrived in its order, none lost.
    for (int k = 0; k < hostThreads; ++k) {
        std::vector<LONG> seen;
        for (size_t i = 0; i < numbered; ++i) {
            const Sent* mine = Find(calls[i], static_cast<UINT32>(k));
            if (mine != nullptr && (seen.empty() || seen.back() != mine->x))
                seen.push_back(mine->x);
        }
        EXPECT_EQ(seen, written[static_cast<size_t>(k)]) << "thread " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Injector, Stress, testing::Values(End::Release, End::Destruction),
                         [](const testing::TestParamInfo<End>& param) {
                             return param.param == End::Release ? "ThenRelease" : "ThenDestruction";
                         });

} // namespace
