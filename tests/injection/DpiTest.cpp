// The desktop in physical pixels: the injector reads it as a per-monitor-aware thread would,
// whatever the host's own DPI awareness, and puts the thread's awareness back afterwards; where
// Windows lacks SetThreadDpiAwarenessContext it reads it in the host's awareness.
#include "support/TouchInjection.h"

namespace {

using orvo::pc::tavik::ITouchInjector;
using orvo::pc::tavik::TouchInjectorWin8;
using tavik::test::Frame;
using tavik::test::InjectCalls;

struct Case {
    const char* name;
    tavik::sim::DpiAwareness host; // the process's, which the pool's threads have
    bool lacksTheCall;             // user32 without SetThreadDpiAwarenessContext
    bool callersPositions;         // the machine takes an unaware caller's positions as scaled
    Frame sent;
};

TEST(Dpi, TheDesktopIsReadInPhysicalPixels) {
    const Case cases[] = {
        {"an unaware host", tavik::sim::DpiAwareness::Unaware, false, false,
         {{1, 0x10006U, 1900, 1070}}},
        {"a per-monitor-aware host", tavik::sim::DpiAwareness::PerMonitorAware, false, false,
         {{1, 0x10006U, 1900, 1070}}},
        {"an unaware host, the system taking the caller's own positions",
         tavik::sim::DpiAwareness::Unaware, false, true, {{1, 0x10006U, 1900, 1070}}},
        // Before Windows 10 1607: the host's own awareness decides (an aware one is right).
        {"no SetThreadDpiAwarenessContext, an aware host", tavik::sim::DpiAwareness::PerMonitorAware,
         true, false, {{1, 0x10006U, 1900, 1070}}},
        {"no SetThreadDpiAwarenessContext, an unaware host", tavik::sim::DpiAwareness::Unaware,
         true, false, {{1, 0x10006U, 1279, 719}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavik::sim::Reset();
        tavik::sim::UseVirtualTime(true);
        tavik::sim::SetDisplayScale(1.5);
        tavik::sim::SetDefaultDpiAwareness(c.host);
        if (c.lacksTheCall)
            tavik::sim::RemoveExport(L"user32.dll", "SetThreadDpiAwarenessContext");
        tavik::sim::TouchInjectionAssumptions readings;
        readings.positionsInPhysicalPixels = !c.callersPositions;
        tavik::sim::SetTouchInjectionAssumptions(readings);
        std::shared_ptr<ITouchInjector> injector =
            TouchInjectorWin8::InitializeWin8TouchInjector();
        ASSERT_TRUE(injector);
        EXPECT_TRUE(injector->add_touch(1, 1900, 1070, false));
        EXPECT_TRUE(injector->inject_touches());
        tavik::test::Settle();
        EXPECT_EQ(InjectCalls(), (std::vector<Frame>{c.sent}));
        EXPECT_EQ(tavik::test::AcceptedFrames(), InjectCalls());
        // Release delivers on this thread: it is as aware as before.
        EXPECT_TRUE(injector->Release());
        const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
        EXPECT_EQ(width, c.host == tavik::sim::DpiAwareness::Unaware ? 1280 : 1920);
        EXPECT_TRUE(tavik::sim::ActiveTouchPointers().empty());
    }
}

} // namespace
