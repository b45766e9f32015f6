// A host's log sink may call back into the injector from any of its lines: the library writes
// its lines with none of its locks held and after a delivery has let go of the injector, so
// nothing deadlocks and nothing calls an entry point that Release has cleared.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "support/TouchInjection.h"

namespace {

using orvo::pc::tavik::ITouchInjector;
using orvo::pc::tavik::TouchInjectorWin8;

struct Reentry {
    const char* name;
    std::function<void(std::shared_ptr<ITouchInjector>&)> call;
};

thread_local int sinkDepth = 0;

TEST(ReentrantSink, EveryOperationFromEveryLineNeitherCrashesNorDeadlocks) {
    const Reentry reentries[] = {
        {"add_touch", [](std::shared_ptr<ITouchInjector>& i) { i->add_touch(9, 50, 50, false); }},
        {"update_touch",
         [](std::shared_ptr<ITouchInjector>& i) { i->update_touch(1, 1, 0, false); }},
        {"update_touch_abs",
         [](std::shared_ptr<ITouchInjector>& i) { i->update_touch_abs(2, 60, 60, true); }},
        {"remove_touch", [](std::shared_ptr<ITouchInjector>& i) { i->remove_touch(1); }},
        {"inject_touches", [](std::shared_ptr<ITouchInjector>& i) { i->inject_touches(); }},
        {"clear_touches", [](std::shared_ptr<ITouchInjector>& i) { i->clear_touches(); }},
        {"Release", [](std::shared_ptr<ITouchInjector>& i) { i->Release(); }},
        {"the last owner lets go", [](std::shared_ptr<ITouchInjector>& i) { i.reset(); }},
    };
    for (const Reentry& reentry : reentries) {
        SCOPED_TRACE(reentry.name);
        tavik::sim::Reset();
        std::mutex hostLock;
        std::shared_ptr<ITouchInjector> shared = TouchInjectorWin8::InitializeWin8TouchInjector();
        ASSERT_TRUE(shared);
        orvo::pc::log::MarbleLogger& logger = orvo::pc::log::MarbleLogger::getInstance();
        logger.SetThreshold(orvo::pc::log::LogLevel::Trace);
        std::atomic<int> lines{0};
        logger.SetSink([&](const orvo::pc::log::LogRecord&) {
            ++lines;
            if (sinkDepth > 0)
                return;
            ++sinkDepth;
            std::shared_ptr<ITouchInjector> injector;
            {
                std::lock_guard<std::mutex> guard(hostLock);
                injector = shared;
                if (reentry.call && injector &&
                    std::string(reentry.name) == "the last owner lets go")
                    shared.reset();
            }
            if (injector)
                reentry.call(injector);
            --sinkDepth;
        });
        // Each of the delivery's lines: not ready, a time-out with a refused restart, another
        // error; and the touch-downs' trace lines on the host threads.
        tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_NOT_READY);
        tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_TIMEOUT);
        tavik::sim::ScriptInitializeTouchInjection(FALSE, ERROR_ACCESS_DENIED);
        tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_GEN_FAILURE);
        std::vector<std::thread> hosts;
        for (int host = 0; host < 2; ++host)
            hosts.emplace_back([&, host] {
                for (int round = 0; round < 30; ++round) {
                    std::shared_ptr<ITouchInjector> injector;
                    {
                        std::lock_guard<std::mutex> guard(hostLock);
                        injector = shared;
                    }
                    if (!injector)
                        return;
                    const int id = 1 + host;
                    injector->add_touch(id, 10 * round + 1, 100 * id, round % 3 == 0);
                    injector->update_touch(id, 1, 1, false);
                    injector->inject_touches();
                    injector->remove_touch(id);
                    injector->inject_touches();
                }
            });
        for (std::thread& host : hosts)
            host.join();
        {
            std::shared_ptr<ITouchInjector> last;
            {
                std::lock_guard<std::mutex> guard(hostLock);
                last.swap(shared);
            }
            if (last)
                last->Release();
        }
        tavik::test::Settle();
        logger.SetSink(nullptr);
        EXPECT_GT(lines.load(), 0);
        // The machine's own checks (no call through a cleared entry point, nothing left active
        // or held) run at the end of each test; here, between the cases.
        EXPECT_TRUE(tavik::sim::TakeViolations().empty());
        EXPECT_TRUE(tavik::sim::ActiveTouchPointers().empty());
        EXPECT_TRUE(tavik::sim::Leaks().empty());
    }
}

} // namespace
