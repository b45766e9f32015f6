// The injection sample of README.md, run as a host would run it: in real time, against the
// system's own checks, with Release coming right after the lift while its delivery may still be
// under way. The lift must reach the system every time.
#include <cstddef>
#include <memory>

#include "support/TouchInjection.h"

namespace {

using orvo::pc::tavik::ITouchInjector;
using orvo::pc::tavik::TouchInjectorWin8;
using tavik::sim::TouchInjectionCall;
using tavik::test::Frame;
using tavik::test::Sent;

constexpr int runs = 200;

// The sample's three frames, as the system must accept them.
const Frame touchDown{Sent{0, 0x10006, 400, 300}};
const Frame move{Sent{0, 0x20006, 420, 310}};
const Frame lift{Sent{0, 0x40000, 420, 310}};

void RunSample() {
    std::shared_ptr<ITouchInjector> injector = TouchInjectorWin8::InitializeWin8TouchInjector();
    ASSERT_TRUE(injector);
    EXPECT_TRUE(injector->add_touch(0, 400, 300, false));
    EXPECT_TRUE(injector->inject_touches());
    EXPECT_TRUE(injector->update_touch_abs(0, 420, 310, false));
    EXPECT_TRUE(injector->inject_touches());
    EXPECT_TRUE(injector->remove_touch(0));
    EXPECT_TRUE(injector->inject_touches());
    EXPECT_TRUE(injector->Release());
}

TEST(ReadmeSample, TheLiftReachesTheSystemEveryTime) {
    tavik::test::LogCapture log;
    for (int run = 0; run < runs; ++run) {
        const size_t before = tavik::sim::TouchInjectionCalls().size();
        RunSample();
        // Release has waited for its deliveries: what it handed over has been answered.
        const auto calls = tavik::sim::TouchInjectionCalls();
        std::vector<Frame> injected;
        for (size_t i = before; i < calls.size(); ++i) {
            if (calls[i].kind != TouchInjectionCall::Kind::Inject)
                continue;
            EXPECT_TRUE(calls[i].result)
                << "run " << run << ": call " << i << " refused with " << calls[i].error;
            injected.push_back(tavik::test::Summary(calls[i].contacts));
        }
        ASSERT_EQ(injected, (std::vector<Frame>{touchDown, move, lift})) << "run " << run;
        ASSERT_TRUE(tavik::sim::ActiveTouchPointers().empty()) << "run " << run;
    }
    tavik::test::Settle();
    for (const auto& record : log.Records())
        EXPECT_EQ(record.level, orvo::pc::log::LogLevel::Trace) << "only touch-downs are logged";
}

} // namespace
