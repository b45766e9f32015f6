// The soak's instruments, whose mistakes would make its accounts wrong: the injector's counts,
// taken against what the simulated system received of the same calls, and the sensor stream,
// which must decode into complete frames and leave the system a way back after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tavik_win32/sim/ThreadPool.h>
#include <tavik_win32/sim/User32.h>

#include "soak/SensorStream.h"
#include "support/FedReader.h"
#include "support/RecordingConsumer.h"
#include "tavik/TouchInjectorWin8.h"

namespace {

using orvo::pc::tavik::ITouchInjector;
using orvo::pc::tavik::TouchInjectorWin8;
using tavik::soak::SensorStream;

// "add 3", "hover 3", "move 3", "lift 3" (update into hover), "remove 3", "frame", "clear",
// "release"; a trailing "!" expects false.
bool Apply(ITouchInjector& injector, const std::string& step) {
    std::istringstream words(step);
    std::string op;
    int id = 0;
    words >> op >> id;
    if (op == "add")
        return injector.add_touch(id, 100, 100, false);
    if (op == "hover")
        return injector.add_touch(id, 100, 100, true);
    if (op == "move")
        return injector.update_touch_abs(id, 120, 110, false);
    if (op == "lift")
        return injector.update_touch(id, 0, 0, true);
    if (op == "remove")
        return injector.remove_touch(id);
    // Each frame is delivered before the next step, so that none waits long enough to merge.
    if (op == "frame" || op == "clear") {
        const bool handed = op == "frame" ? injector.inject_touches() : injector.clear_touches();
        EXPECT_TRUE(tavik::sim::WaitForThreadPoolIdle());
        return handed;
    }
    if (op == "release")
        return injector.Release();
    ADD_FAILURE() << "unknown step " << step;
    return false;
}

TEST(SoakCounting, TheInjectorsCountsAgreeWithWhatTheSystemReceived) {
    const struct {
        const char* name;
        std::vector<std::string> steps;
        uint64_t frames;
        uint64_t sent; // to the system, which refuses none of them
    } cases[] = {
        {"an empty table hands nothing over", {"frame", "clear"}, 0, 0},
        {"an ended contact goes once more, then the table is empty",
         {"add 1", "frame", "remove 1", "frame", "frame"},
         2,
         2},
        {"an update revives a removed contact, and Release ends it",
         {"add 1", "remove 1", "move 1", "frame", "frame", "release"},
         3,
         3},
        {"hovering and lifted contacts stay, and one closing frame ends both",
         {"hover 1", "add 2", "frame", "lift 2", "frame", "frame", "release"},
         4,
         4},
        {"a clear hands one frame over, which contacts never sent leave empty",
         {"add 1", "add 2", "clear", "frame"},
         1,
         0},
        {"a move and a lift before one frame: the move, then the lift there",
         {"add 1", "frame", "move 1", "remove 1", "frame"},
         2,
         3},
        {"refused calls change nothing",
         {"add 1", "add 1!", "remove 4!", "move 4!", "frame", "remove 1", "remove 1", "frame",
          "frame"},
         2,
         2},
        {"a release clears, and nothing goes after it",
         {"add 1", "frame", "release", "add 2!", "frame!", "clear!", "release"},
         2,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const tavik::sim::TouchInjectionCounts before = tavik::sim::TouchInjectionCounters();
        std::shared_ptr<ITouchInjector> injector = TouchInjectorWin8::InitializeWin8TouchInjector();
        ASSERT_TRUE(injector);
        const TouchInjectorWin8& counts = static_cast<TouchInjectorWin8&>(*injector);
        for (std::string step : c.steps) {
            const bool refused = step.back() == '!';
            if (refused)
                step.pop_back();
            EXPECT_EQ(Apply(*injector, step), !refused) << step;
        }
        ASSERT_TRUE(tavik::sim::WaitForThreadPoolIdle());
        const tavik::sim::TouchInjectionCounts after = tavik::sim::TouchInjectionCounters();
        EXPECT_EQ(counts.FramesHandedOver(), c.frames);
        EXPECT_EQ(counts.FramesAccepted(), c.frames);
        EXPECT_EQ(counts.FramesDropped(), 0U);
        EXPECT_EQ(after.injectCalls - before.injectCalls, c.sent);
        EXPECT_EQ(after.injectAccepted - before.injectAccepted, c.sent);
        EXPECT_EQ(counts.CallsAccepted(), c.sent);
        EXPECT_EQ(counts.Refusals(), 0U);
        injector->Release();
        EXPECT_TRUE(tavik::sim::ActiveTouchPointers().empty());
    }
}

TEST(SoakSensor, EveryScanIsOneCompleteFrameAndEveryHandEndsInHover) {
    tavik::test::FedReader sensor;
    tavik::test::RecordingConsumer consumer;
    // As the forwarder does: nothing is carried over into the next batch.
    consumer.onBatch = [](std::vector<tavik::test::TouchEvent>& batch) { batch.clear(); };
    SensorStream stream;
    std::vector<std::vector<int>> ids; // per scan, as the stream means them
    size_t scans = 0;
    // Eight hands: every number of fingers from one to seven, and the first again.
    uint64_t cycle = 0;
    uint32_t scan = 0;
    for (; cycle < 8; ++scans) {
        ASSERT_TRUE(stream.AtScanStart());
        const auto frame = SensorStream::Scan(cycle, scan);
        ASSERT_FALSE(frame.contacts.empty()) << "cycle " << cycle << " scan " << scan;
        ids.emplace_back();
        for (const auto& c : frame.contacts)
            ids.back().push_back(c.id);
        const size_t reports = (frame.contacts.size() + 3) / 4;
        for (size_t r = 0; r < reports; ++r) {
            EXPECT_EQ(stream.AtScanStart(), r == 0);
            sensor.Feed(stream.Next(), consumer);
        }
        if (++scan == SensorStream::CycleScans(cycle)) {
            // The last 40 scans of a hand touch nowhere.
            for (uint32_t s = scan - 40; s < scan; ++s)
                for (const auto& c : SensorStream::Scan(cycle, s).contacts)
                    EXPECT_FALSE(c.touching) << "cycle " << cycle << " scan " << s;
            EXPECT_EQ(SensorStream::Scan(cycle, scan / 2).contacts.size(), 1 + cycle % 7);
            scan = 0;
            ++cycle;
        }
    }
    EXPECT_EQ(stream.Scans(), scans);
    const auto& batches = consumer.Batches();
    ASSERT_EQ(batches.size(), scans);
    for (size_t i = 0; i < scans; ++i) {
        std::vector<int> decoded;
        for (const auto& sample : batches[i])
            decoded.push_back(sample.id);
        ASSERT_EQ(decoded, ids[i]) << "scan " << i;
        std::sort(decoded.begin(), decoded.end());
        EXPECT_EQ(std::unique(decoded.begin(), decoded.end()), decoded.end()) << "scan " << i;
    }
}

} // namespace
