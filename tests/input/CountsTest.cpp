// The counts a host reads from the reader, one row each, and the report observer: every
// completed transfer, those that form no frame included, before it is decoded.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Usb.h>

#include "support/Eventually.h"
#include "support/FedReader.h"
#include "support/RecordingConsumer.h"
#include "support/Reports.h"

namespace {

using orvo::pc::tavik::TavikDeviceReader;
using tavik::sim::AttachUsbDevice;
using tavik::sim::TouchSensorDescription;
using tavik::sim::UsbDevice;
using tavik::test::Contact;
using tavik::test::FedReader;
using tavik::test::MakeReport;
using tavik::test::RecordingConsumer;

constexpr uint8_t sensorPipe = 0x81;

// One completion of a read: a report (of any length), or a failure with its error.
struct Step {
    std::vector<uint8_t> report;
    DWORD error = ERROR_SUCCESS;
};

Step Report(uint8_t count, std::vector<uint8_t> ids, size_t length = 64) {
    std::vector<tavik::test::RawRecord> records;
    for (uint8_t id : ids)
        records.push_back(Contact(id));
    std::vector<uint8_t> bytes = MakeReport(count, records);
    bytes.resize(length);
    return Step{bytes, ERROR_SUCCESS};
}

Step Failure(DWORD error) {
    return Step{{}, error};
}

struct Counts {
    uint64_t reportsRead = 0;
    uint64_t framesDelivered = 0;
    uint64_t framesDroppedUnfinished = 0;
    uint64_t reportsWithoutFrame = 0;
    uint64_t recordsCutShort = 0;
    uint64_t recordsWithRepeatedId = 0;
    uint64_t failedReads = 0;
    uint64_t pipeResets = 0;
};

Counts Of(const TavikDeviceReader& reader) {
    return Counts{
        reader.ReportsRead(),         reader.FramesDelivered(), reader.FramesDroppedUnfinished(),
        reader.ReportsWithoutFrame(), reader.RecordsCutShort(), reader.RecordsWithRepeatedId(),
        reader.FailedReads(),         reader.PipeResets()};
}

std::string Text(const Counts& c) {
    return "read " + std::to_string(c.reportsRead) + ", delivered " +
           std::to_string(c.framesDelivered) + ", unfinished " +
           std::to_string(c.framesDroppedUnfinished) + ", without frame " +
           std::to_string(c.reportsWithoutFrame) + ", cut short " +
           std::to_string(c.recordsCutShort) + ", repeated ids " +
           std::to_string(c.recordsWithRepeatedId) + ", failed " + std::to_string(c.failedReads) +
           ", resets " + std::to_string(c.pipeResets);
}

// Each count, from a pump run on the simulated sensor that takes the steps and is stopped.
TEST(Counts, EachCountsWhatItNames) {
    const struct {
        const char* name;
        std::vector<Step> steps;
        Counts expected;
    } cases[] = {
        {"reports read, whatever their length",
         {Report(1, {1}), Report(0, {}, 0), Report(0, {2}, 19)},
         {3, 1, 0, 1, 0, 0, 0, 0}},
        {"frames delivered",
         {Report(2, {1, 2}), Report(6, {1, 2, 3, 4}), Report(0, {5, 6})},
         {3, 2, 0, 0, 0, 0, 0, 0}},
        {"a frame cut off by the next frame start",
         {Report(6, {1, 2, 3, 4}), Report(1, {7})},
         {2, 1, 1, 0, 0, 0, 0, 0}},
        {"a frame still open when the run ends",
         {Report(6, {1, 2, 3, 4})},
         {1, 0, 1, 0, 0, 0, 0, 0}},
        {"a further report without its frame, a zero-length packet aside",
         {Report(1, {1}), Report(0, {2, 3}), Report(0, {}, 0)},
         {3, 1, 0, 1, 0, 0, 0, 0}},
        {"a record the transfer ends inside, not one it ends after",
         {Report(8, {1, 2, 3, 4}), Report(0, {5, 6}, 19), Report(0, {6, 7}, 31), Report(0, {8})},
         {4, 1, 0, 0, 1, 0, 0, 0}},
        {"an id repeated in its frame, not one repeated in the next frame",
         {Report(3, {1, 2, 1}), Report(2, {1, 2})},
         {2, 2, 0, 0, 0, 1, 0, 0}},
        {"failed reads, and a reset after each halted one",
         {Failure(ERROR_GEN_FAILURE), Failure(ERROR_SEM_TIMEOUT), Report(1, {1})},
         {1, 1, 0, 0, 0, 0, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavik::sim::Reset();
        tavik::sim::UseVirtualTime(true);
        UsbDevice sensor = AttachUsbDevice(TouchSensorDescription());
        TavikDeviceReader reader;
        RecordingConsumer consumer;
        ASSERT_EQ(reader.Open(), 1);
        reader.SetPumpingDataStatus(1);
        std::future<int> run =
            std::async(std::launch::async, [&] { return reader.PumpData(&consumer); });
        sensor.WaitForPendingReads();
        for (const Step& step : c.steps) {
            const size_t posted = sensor.ReadsPosted();
            if (step.error == ERROR_SUCCESS)
                sensor.QueueReport(sensorPipe, step.report);
            else
                sensor.QueueReadFailure(sensorPipe, step.error);
            // The next read is posted once the step was taken.
            ASSERT_TRUE(tavik::test::Eventually(
                [&] { return sensor.ReadsPosted() > posted && sensor.PendingReads() == 1; }));
        }
        reader.SetPumpingDataStatus(0);
        ASSERT_EQ(run.get(), TavikDeviceReader::PumpStopped);
        EXPECT_EQ(Text(Of(reader)), Text(c.expected));
        reader.Close();
        EXPECT_TRUE(tavik::sim::TakeViolations().empty());
        EXPECT_TRUE(tavik::sim::Leaks().empty());
    }
}

// What the observer saw, call by call.
struct Observed {
    std::vector<std::vector<uint8_t>> reports;
};

void Observe(void* context, const uint8_t* bytes, size_t length) {
    static_cast<Observed*>(context)->reports.emplace_back(bytes, bytes + length);
}

// The observer gets every completed transfer as it came, before the decoder: one that forms no
// frame, a short one and a zero-length one included; a failed read is no transfer.
TEST(ReportObserver, SeesEveryTransferAsItCameBeforeItIsDecoded) {
    FedReader reader;
    RecordingConsumer consumer;
    Observed observed;
    size_t observedBeforeTheFrame = 0;
    consumer.onBatch = [&](std::vector<orvo::pc::tavik::TouchEvent>&) {
        observedBeforeTheFrame = observed.reports.size();
    };
    ASSERT_TRUE(reader.SetReportObserver(&Observe, &observed));
    std::vector<uint8_t> cut = MakeReport(0, {Contact(5)});
    cut.resize(19);
    const std::vector<std::vector<uint8_t>> sent = {
        MakeReport(0, {Contact(1)}), // no frame to continue: forms no frame
        cut,
        {},
        MakeReport(1, {Contact(2)})};
    for (const auto& report : sent)
        reader.Feed(report, consumer);
    reader.Post();
    reader.device.QueueReadFailure(sensorPipe, ERROR_GEN_FAILURE);
    reader.Decode(consumer);
    EXPECT_EQ(observed.reports, sent);
    ASSERT_EQ(consumer.Batches().size(), 1u);
    EXPECT_EQ(observedBeforeTheFrame, 4u);
    EXPECT_EQ(reader.ReportsRead(), 4u);

    // Unset, nothing is called.
    ASSERT_TRUE(reader.SetReportObserver(nullptr, nullptr));
    reader.Feed(MakeReport(1, {Contact(3)}), consumer);
    EXPECT_EQ(observed.reports.size(), 4u);
}

// The pump reads the observer without a lock, so it cannot change under a run.
TEST(ReportObserver, CannotBeChangedWhileAPumpRuns) {
    UsbDevice sensor = AttachUsbDevice(TouchSensorDescription());
    TavikDeviceReader reader;
    RecordingConsumer consumer;
    Observed observed;
    ASSERT_EQ(reader.Open(), 1);
    reader.SetPumpingDataStatus(1);
    std::future<int> run =
        std::async(std::launch::async, [&] { return reader.PumpData(&consumer); });
    sensor.WaitForPendingReads();
    EXPECT_FALSE(reader.SetReportObserver(&Observe, &observed));
    sensor.QueueReport(sensorPipe, MakeReport(1, {Contact(1)}));
    reader.SetPumpingDataStatus(0);
    EXPECT_EQ(run.get(), TavikDeviceReader::PumpStopped);
    EXPECT_TRUE(observed.reports.empty());
    EXPECT_TRUE(reader.SetReportObserver(&Observe, &observed));
}

} // namespace
