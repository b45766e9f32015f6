// The reader without hardware: its fixed batch, its pauses (in virtual time), how it stops, and
// what copies carry.
#include <gtest/gtest.h>

#include <climits>
#include <future>
#include <stdexcept>

#include <tavik_win32/sim/Machine.h>

#include "support/RecordingConsumer.h"
#include "tavik/TavikDeviceReaderSimulator.h"

namespace {

using orvo::pc::tavik::TavikDeviceReaderSimulator;
using orvo::pc::tavik::TouchEvent;
using tavik::test::RecordingConsumer;

// What a host adds: the device side that the simulator leaves open.
class HostSimulator : public TavikDeviceReaderSimulator {
public:
    using TavikDeviceReaderSimulator::TavikDeviceReaderSimulator;
    // The device side takes no part in these tests, so fixed results are enough; they are here to
    // make the class concrete. GetFirmwareVersion leaves its string untouched.
    int Open() override { return 1; }
    int Close() override { return 1; }
    int GetFirmwareVersion(std::wstring*) override { return 0; }
};

// The expected batch, held apart from the simulator's own data: a change to what the simulator
// sends has to be repeated here, or every test that uses IsSampleTable fails.
const TouchEvent sampleTable[] = {
    {97, true, 0.0, 0.1, 0.1, 0.05, 0.05, 1.0, 0, 0, 0},
    {98, true, 0.1, 0.15, 0.1, 0.04, 0.04, 1.0, 0, 0, 0},
    {99, true, 0.2, 0.2, 0.1, 0.06, 0.06, 1.0, 0, 0, 0},
};

// The size is checked first because the loop reads batch[0] to batch[2] whatever the batch holds.
bool IsSampleTable(const std::vector<TouchEvent>& batch) {
    if (batch.size() != 3)
        return false;
    for (size_t i = 0; i < 3; ++i)
        if (!tavik::test::SameSample(batch[i], sampleTable[i]))
            return false;
    return true;
}

// The consumer stops the simulator when it has received `batches` batches.
void StopAfter(RecordingConsumer& consumer, TavikDeviceReaderSimulator& simulator, int batches) {
    // The count lives in the lambda, hence `mutable`. The simulator is held by reference and must
    // outlive the pump. The stop is set from inside the callback, so the pump only notices it
    // after the current batch has been handed over.
    consumer.onBatch = [&simulator, batches, count = 0](std::vector<TouchEvent>&) mutable {
        if (++count == batches)
            simulator.SetPumpingDataStatus(0);
    };
}

// Virtual time must be on before a simulator pumps. Tests compare the whole sleep log, so each
// relies on starting with an empty one.
class Simulator : public testing::Test {
protected:
    void SetUp() override { tavik::sim::UseVirtualTime(true); }
    RecordingConsumer consumer;
};

TEST_F(Simulator, NeverStartedSendsOnlyTheEmptyBatch) {
    HostSimulator simulator;
    EXPECT_EQ(simulator.PumpingDataStopped(), 1);
    EXPECT_EQ(simulator.PumpData(&consumer), 1);
    const auto batches = consumer.Batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_TRUE(batches[0].empty());
    EXPECT_TRUE(tavik::sim::SleepCalls().empty());
}

TEST_F(Simulator, NullConsumerReturnsZeroAtOnce) {
    HostSimulator simulator;
    // Set to pumping so that the 0 below can only come from the null consumer, not from a stopped
    // simulator.
    simulator.SetPumpingDataStatus(1);
    EXPECT_EQ(simulator.PumpData(nullptr), 0);
    EXPECT_TRUE(tavik::sim::SleepCalls().empty());
}

TEST_F(Simulator, StopDuringTheFirstPauseEndsAfterThatBatch) {
    HostSimulator simulator;
    simulator.SetPumpingDataStatus(1);
    // Must be scheduled before PumpData, which blocks this thread. At 50 ms the stop falls inside
    // the default 100 ms pause; the pause still runs in full and is logged as one 100, then the
    // empty batch ends the run.
    tavik::sim::ScheduleAt(tavik::sim::NowMs() + 50.0, [&] { simulator.SetPumpingDataStatus(0); });
    EXPECT_EQ(simulator.PumpData(&consumer), 1);
    const auto batches = consumer.Batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_TRUE(IsSampleTable(batches[0]));
    EXPECT_TRUE(batches[1].empty());
    EXPECT_EQ(tavik::sim::SleepCalls(), std::vector<uint32_t>{100});
}

TEST_F(Simulator, PausesForItsPeriodAfterEveryBatch) {
    const struct {
        const char* name;
        int period;
        // The pause expected in the log. Negative periods count as 0; converted straight to
        // unsigned, -5 would become a pause of 4294967291 ms.
        uint32_t pause;
    } cases[] = {
        {"7 ms", 7, 7}, {"back to back", 0, 0}, {"negative", -5, 0}, {"most negative", INT_MIN, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log grows across the cases, so each one compares only its own tail: the second case
        // starts at entry 3.
        const size_t sleepsBefore = tavik::sim::SleepCalls().size();
        HostSimulator simulator(c.period);
        RecordingConsumer recording;
        StopAfter(recording, simulator, 3);
        simulator.SetPumpingDataStatus(1);
        EXPECT_EQ(simulator.PumpData(&recording), 1);
        const auto sleeps = tavik::sim::SleepCalls();
        // Three pauses for three batches: the stopping batch is followed by its pause too, and a
        // pause of 0 is still logged.
        EXPECT_EQ(
            std::vector<uint32_t>(sleeps.begin() + static_cast<long>(sleepsBefore), sleeps.end()),
            std::vector<uint32_t>(3, c.pause));
        EXPECT_EQ(recording.Batches().size(), 4u);
    }
}

TEST_F(Simulator, EveryBatchIsTheSampleTableWhateverTheConsumerDidToTheLastOne) {
    HostSimulator simulator;
    // The callback gets the batch itself and may change it. The checks below need the recorded
    // copy to be taken before the callback runs, since batch 0 is cleared here yet must compare
    // equal to the table.
    consumer.onBatch = [&, count = 0](std::vector<TouchEvent>& batch) mutable {
        ++count;
        if (count == 1)
            batch.clear();
        if (count == 2)
            batch.push_back(sampleTable[0]);
        if (count == 3)
            simulator.SetPumpingDataStatus(0);
    };
    simulator.SetPumpingDataStatus(1);
    EXPECT_EQ(simulator.PumpData(&consumer), 1);
    const auto batches = consumer.Batches();
    ASSERT_EQ(batches.size(), 4u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(IsSampleTable(batches[i])) << "batch " << i;
    EXPECT_TRUE(batches[3].empty());
    // The default period.
    EXPECT_EQ(tavik::sim::SleepCalls(), std::vector<uint32_t>(3, 100));
}

TEST_F(Simulator, AsksTheSubclassWhetherToStop) {
    class Counting : public HostSimulator {
    public:
        // Answers 0, 0, 1: two batches go out, and the third question ends the run with the empty
        // one, three in all. The status is never set, so only this override keeps the pump going.
        int PumpingDataStopped() override { return ++asked >= 3 ? 1 : 0; }
        int asked = 0;
    } simulator;
    EXPECT_EQ(simulator.PumpData(&consumer), 1);
    EXPECT_EQ(simulator.asked, 3);
    const auto batches = consumer.Batches();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_TRUE(batches[2].empty());
}

TEST_F(Simulator, CopiesCarryStatusAndPeriodAndStopOnTheirOwn) {
    HostSimulator pumping(30);
    // Any nonzero status means pumping, not just 1.
    pumping.SetPumpingDataStatus(7);
    HostSimulator copy(pumping);
    EXPECT_EQ(copy.PumpingDataStopped(), 0);
    StopAfter(consumer, copy, 1);
    EXPECT_EQ(copy.PumpData(&consumer), 1);
    EXPECT_EQ(tavik::sim::SleepCalls(), std::vector<uint32_t>{30});
    // Stopping the copy must not reach the original, which the assignment below still needs in the
    // pumping state.
    EXPECT_EQ(pumping.PumpingDataStopped(), 0);

    // Starts with a period of 5, so the second 30 in the log proves that assignment replaced it.
    HostSimulator assigned(5);
    assigned = pumping;
    EXPECT_EQ(assigned.PumpingDataStopped(), 0);
    RecordingConsumer other;
    StopAfter(other, assigned, 1);
    EXPECT_EQ(assigned.PumpData(&other), 1);
    EXPECT_EQ(tavik::sim::SleepCalls(), (std::vector<uint32_t>{30, 30}));

    // Assignment through the interface copies nothing.
    HostSimulator stopped;
    // The static type picks the interface's assignment operator, so the simulator's status is left
    // as it was: stopped.
    orvo::pc::tavik::ITouchDeviceReader& asInterface = stopped;
    asInterface = static_cast<orvo::pc::tavik::ITouchDeviceReader&>(pumping);
    EXPECT_EQ(stopped.PumpingDataStopped(), 1);
}

TEST_F(Simulator, BypassModeIsAcceptedAndIgnored) {
    HostSimulator simulator;
    for (int mode : {0, 1, -1, INT_MIN, INT_MAX})
        EXPECT_EQ(simulator.SetBypassMode(mode), 1) << mode;
    EXPECT_EQ(simulator.PumpingDataStopped(), 1);
}

TEST_F(Simulator, ConsumerExceptionEndsThePumpWithoutTheEmptyBatch) {
    HostSimulator simulator;
    consumer.onBatch = [](std::vector<TouchEvent>&) { throw std::runtime_error("host"); };
    simulator.SetPumpingDataStatus(1);
    EXPECT_THROW(simulator.PumpData(&consumer), std::runtime_error);
    // The batch was recorded before the callback threw, and no closing empty batch follows it.
    EXPECT_EQ(consumer.Batches().size(), 1u);
}

TEST_F(Simulator, PumpsOnOneThreadUntilAnotherStopsIt) {
    HostSimulator simulator(10);
    std::promise<void> threeBatches;
    consumer.onBatch = [&, count = 0](std::vector<TouchEvent>&) mutable {
        // Exactly 3, not "at least": the pump runs on until stopped, and a second set_value would
        // throw.
        if (++count == 3)
            threeBatches.set_value();
    };
    simulator.SetPumpingDataStatus(1);
    std::future<int> run =
        std::async(std::launch::async, [&] { return simulator.PumpData(&consumer); });
    threeBatches.get_future().wait();
    simulator.SetPumpingDataStatus(0);
    EXPECT_EQ(run.get(), 1);
    const auto batches = consumer.Batches();
    // How many batches pass before the stop lands depends on timing, so only the minimum is fixed:
    // three full ones and the empty one.
    ASSERT_GE(batches.size(), 4u);
    for (size_t i = 0; i + 1 < batches.size(); ++i)
        EXPECT_TRUE(IsSampleTable(batches[i])) << "batch " << i;
    EXPECT_TRUE(batches.back().empty());
}

} // namespace
