// Report decoding and frame assembly, driven through real overlapped reads on the simulated
// sensor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <tavik_win32/sim/Usb.h>

#include "orvo/pc/common/utilities/PerformanceTimer.h"
#include "support/FedReader.h"
#include "support/RecordingConsumer.h"
#include "support/Reports.h"

namespace {

using orvo::pc::common::utilities::PerformanceTimer;
using orvo::pc::tavik::TouchEvent;
using tavik::test::FedReader;
using tavik::test::Ids;
using tavik::test::MakeReport;
using tavik::test::RawRecord;
using tavik::test::RecordingConsumer;

constexpr uint8_t sensorPipe = 0x81;

RawRecord Contact(uint8_t id, uint16_t x = 0x1000) {
    return RawRecord{0x01, id, x, 0x6000, 0x0040, 0x0040, 0x20};
}

// Time stamps 1, 2, 3, ... in call order.
double Counting(void* context) {
    return ++*static_cast<double*>(context);
}

// A reader fed one completed read at a time, as the pump feeds its decoder.
class Decoder : public testing::Test {
protected:
    void SetUp() override {
        PerformanceTimer::SetSource(&Counting, &clock);
        ASSERT_TRUE(reader.Opened());
    }
    void Feed(const std::vector<uint8_t>& report) { reader.Feed(report, consumer); }
    // Completes a frame and forgets its delivery, so that the reader's received count is in a
    // known state.
    void Settle() {
        Feed(MakeReport(1, {Contact(200)}));
        reader.batch.clear();
    }

    double clock = 0.0;
    FedReader reader;
    RecordingConsumer consumer;
};

TEST_F(Decoder, TwoContactsInOneReportDecodeExactly) {
    Settle();
    const auto report = MakeReport(2,
                                   {{0x03, 1, 0x4000, 0x2000, 0x0100, 0x0080, 0x40},
                                    {0x02, 2, 0x8000, 0xC000, 0x0200, 0x0200, 0x00},
                                    Contact(9),
                                    Contact(10)},
                                   0xEE);
    Feed(report);

    const auto batches = consumer.Batches();
    ASSERT_EQ(batches.size(), 2u);
    const auto& batch = batches[1];
    ASSERT_EQ(batch.size(), 2u);
    const TouchEvent expected[] = {
        {1, true, 2.0, 0.5, 0.25, 0.0078125, 0.00390625, 0.5, 256, 128, 64},
        {2, false, 3.0, 1.0, 1.5, 0.015625, 0.015625, 0.0, 512, 512, 0},
    };
    for (size_t i = 0; i < 2; ++i)
        EXPECT_TRUE(tavik::test::SameSample(batch[i], expected[i])) << "sample " << i;
    ASSERT_EQ(reader.batch.size(), 1u);
    EXPECT_TRUE(tavik::test::SameSample(reader.batch[0], expected[1]));
}

TEST_F(Decoder, SixContactsSpanTwoReports) {
    Settle();
    std::vector<RawRecord> contacts;
    for (uint8_t id = 1; id <= 6; ++id)
        contacts.push_back(
            RawRecord{0x01, id, static_cast<uint16_t>(id * 0x1000), 0x6000, 0x0040, 0x0040, 0x20});
    Feed(MakeReport(6, {contacts[0], contacts[1], contacts[2], contacts[3]}));
    EXPECT_EQ(consumer.Batches().size(), 1u);
    EXPECT_EQ(reader.expectedCount, 6);
    Feed(MakeReport(0, {contacts[4], contacts[5], Contact(50), Contact(51)}));

    const auto batches = consumer.Batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(Ids(batches[1]), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    for (size_t i = 0; i < 6; ++i) {
        const TouchEvent& e = batches[1][i];
        EXPECT_TRUE(e.touching);
        EXPECT_EQ(e.x, 0.125 * static_cast<double>(i + 1));
        EXPECT_EQ(e.y, 0.75);
        EXPECT_EQ(e.width, 0.001953125);
        EXPECT_EQ(e.height, 0.001953125);
        EXPECT_EQ(e.pressure, 0.25);
        EXPECT_EQ(e.rawWidth, 64);
        EXPECT_EQ(e.rawHeight, 64);
        EXPECT_EQ(e.rawPressure, 32);
    }
    EXPECT_EQ(Ids(reader.batch), (std::vector<int>{6}));
}

// The next frame start drops the unfinished frame but keeps the carried-over sample, so that the
// batch never holds more than one frame, however many frames a sensor leaves unfinished.
TEST_F(Decoder, FrameCutShortIsDroppedAtTheNextFrameStart) {
    Feed(MakeReport(1, {Contact(200)}));
    Feed(MakeReport(6, {Contact(1), Contact(2), Contact(3), Contact(4)}));
    Feed(MakeReport(2, {Contact(7), Contact(8)}));
    auto batches = consumer.Batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(Ids(batches[1]), (std::vector<int>{200, 7, 8}));

    size_t largest = 0;
    for (int i = 0; i < 10000; ++i) {
        Feed(MakeReport(255, {Contact(1), Contact(2), Contact(3), Contact(4)}));
        largest = std::max(largest, reader.batch.size());
    }
    EXPECT_EQ(largest, 5u); // the carried-over sample and one report's records
    EXPECT_EQ(consumer.Batches().size(), 2u);
    // A largest frame still arrives whole: 255 records after the carried-over sample.
    for (int r = 1; r < 64; ++r)
        Feed(MakeReport(0, {Contact(1), Contact(2), Contact(3), Contact(4)}));
    batches = consumer.Batches();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[2].size(), 256u);
    EXPECT_EQ(batches[2][0].id, 8);
}

// Only records that the transfer holds in full are decoded: a zero-length or short packet inside
// a frame brings no contact from the zeroed rest of the buffer, and the frame's own records come
// whole and in order once the sensor sends them.
TEST_F(Decoder, ZeroLengthAndShortPacketsDecodeOnlyTheirWholeRecords) {
    const struct {
        size_t length;
        uint8_t held; // records of the packet that arrive in it
    } cases[] = {{0, 0}, {1, 0}, {15, 0}, {16, 1}, {30, 1}, {31, 2}, {61, 2}, {62, 2}, {64, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        reader.batch.clear();
        const size_t before = consumer.Batches().size();
        Feed(MakeReport(6, {Contact(1), Contact(2), Contact(3), Contact(4)}));
        auto packet = MakeReport(0, {Contact(5), Contact(6)}, 0xEE);
        packet.resize(c.length);
        Feed(packet);
        std::vector<RawRecord> rest;
        for (uint8_t id = static_cast<uint8_t>(5 + c.held); id <= 6; ++id)
            rest.push_back(Contact(id));
        if (!rest.empty())
            Feed(MakeReport(0, rest));
        const auto batches = consumer.Batches();
        ASSERT_EQ(batches.size(), before + 1);
        EXPECT_EQ(Ids(batches.back()), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    }
}

// Each reader counts its own frame's records: two readers pumping in one process no longer cut
// each other's frames.
TEST_F(Decoder, TwoReadersAssembleTheirFramesApart) {
    FedReader other(1);
    RecordingConsumer otherConsumer;
    Feed(MakeReport(6, {Contact(1), Contact(2), Contact(3), Contact(4)}));
    other.Feed(MakeReport(2, {Contact(7), Contact(8)}), otherConsumer);
    Feed(MakeReport(0, {Contact(5), Contact(6)}));
    ASSERT_EQ(consumer.Batches().size(), 1u);
    EXPECT_EQ(Ids(consumer.Batches()[0]), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(otherConsumer.Batches().size(), 1u);
    EXPECT_EQ(Ids(otherConsumer.Batches()[0]), (std::vector<int>{7, 8}));
}

TEST_F(Decoder, CarriedOverSampleOpensTheNextBatch) {
    Feed(MakeReport(2, {Contact(1), Contact(2)}));
    Feed(MakeReport(2, {Contact(3), Contact(4)}));
    const auto batches = consumer.Batches();
    ASSERT_EQ(batches.size(), 2u);
    ASSERT_EQ(batches[0].size(), 2u);
    ASSERT_EQ(batches[1].size(), 3u);
    // The same sample, time stamp included.
    EXPECT_TRUE(tavik::test::SameSample(batches[1][0], batches[0][1]));
    EXPECT_EQ(batches[1][0].timestamp, 2.0);
    EXPECT_EQ(batches[1][1].timestamp, 3.0);
}

struct FrameCase {
    const char* name;
    int announced;
    size_t reportsUntilDelivery;
};

TEST_F(Decoder, FramesOfEverySizeAreDeliveredOnTheirLastReport) {
    const FrameCase cases[] = {
        {"three of four records", 3, 1}, {"exactly four", 4, 1}, {"five", 5, 2}, {"eight", 8, 2},
        {"the largest, 255", 255, 64},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        reader.batch.clear();
        const size_t before = consumer.Batches().size();
        int sent = 0;
        for (size_t r = 0; r < c.reportsUntilDelivery; ++r) {
            std::vector<RawRecord> contacts;
            for (int i = 0; i < 4; ++i)
                contacts.push_back(Contact(static_cast<uint8_t>(sent + i)));
            Feed(MakeReport(r == 0 ? static_cast<uint8_t>(c.announced) : 0, contacts));
            sent += 4;
            const size_t delivered = consumer.Batches().size() - before;
            EXPECT_EQ(delivered, r + 1 == c.reportsUntilDelivery ? 1u : 0u) << "report " << r;
        }
        const auto batch = consumer.Batches().back();
        ASSERT_EQ(batch.size(), static_cast<size_t>(c.announced));
        for (int i = 0; i < c.announced; ++i)
            EXPECT_EQ(batch[static_cast<size_t>(i)].id, static_cast<uint8_t>(i));
    }
}

TEST_F(Decoder, StatusLowBitsDecideTouching) {
    const struct {
        uint8_t status;
        bool touching;
    } cases[] = {{0x02, false}, {0x06, false}, {0x00, true}, {0x01, true},
                 {0x03, true},  {0x07, true},  {0xFF, true}, {0xFE, false}};
    for (const auto& c : cases) {
        reader.batch.clear();
        Feed(MakeReport(1, {RawRecord{c.status, 5, 0, 0, 0, 0, 0}}));
        ASSERT_FALSE(consumer.Batches().empty());
        EXPECT_EQ(consumer.Batches().back().at(0).touching, c.touching)
            << "status 0x" << std::hex << int{c.status};
    }
}

TEST_F(Decoder, ScaleLimitsAreExact) {
    Feed(MakeReport(2, {RawRecord{0x01, 1, 0xFFFF, 0x8000, 0xFFFF, 0xFFFF, 0xFF},
                        RawRecord{0x01, 2, 0x8000, 0x0000, 0, 0, 0x80}}));
    const auto batch = consumer.Batches().at(0);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].x, 1.999969482421875);
    EXPECT_EQ(batch[0].y, 1.0);
    EXPECT_EQ(batch[0].width, 1.999969482421875);
    EXPECT_EQ(batch[0].rawWidth, 65535);
    EXPECT_EQ(batch[0].rawHeight, 65535);
    EXPECT_EQ(batch[0].pressure, 1.9921875);
    EXPECT_EQ(batch[0].rawPressure, 255);
    EXPECT_EQ(batch[1].x, 1.0);
    EXPECT_EQ(batch[1].pressure, 1.0);
}

TEST_F(Decoder, ConsumerThatEmptiesTheBatchCarriesNothingOver) {
    consumer.onBatch = [](std::vector<TouchEvent>& batch) { batch.clear(); };
    Feed(MakeReport(2, {Contact(1), Contact(2)}));
    EXPECT_TRUE(reader.batch.empty());
    Feed(MakeReport(1, {Contact(3)}));
    EXPECT_EQ(Ids(consumer.Batches().at(1)), (std::vector<int>{3}));
}

TEST_F(Decoder, ConsumerThatAppendsCarriesItsLastSampleOver) {
    consumer.onBatch = [](std::vector<TouchEvent>& batch) {
        TouchEvent extra{};
        extra.id = 77;
        batch.push_back(extra);
    };
    Feed(MakeReport(1, {Contact(1)}));
    EXPECT_EQ(Ids(reader.batch), (std::vector<int>{77}));
}

// A further report with no frame to continue adds no record and so hands nothing over: not the
// carried-over sample again, not an empty batch on a new reader.
TEST_F(Decoder, CountZeroWithoutAFrameToContinueDeliversNothing) {
    Feed(MakeReport(0, {Contact(1)}));
    EXPECT_TRUE(consumer.Batches().empty());
    EXPECT_EQ(PerformanceTimer::CallCount(), 0u);
    Feed(MakeReport(1, {Contact(1)}));
    Feed(MakeReport(0, {Contact(2)}));
    EXPECT_EQ(consumer.Batches().size(), 1u);
    EXPECT_EQ(Ids(reader.batch), (std::vector<int>{1}));
}

TEST_F(Decoder, StaleCountFromAnEarlierRunIgnoresFurtherReports) {
    Feed(MakeReport(6, {Contact(1), Contact(2), Contact(3), Contact(4)}));
    // A new pump run: its own batch and expected count, the reader's received count kept.
    reader.batch.clear();
    reader.expectedCount = 0;
    Feed(MakeReport(0, {Contact(5), Contact(6)}));
    EXPECT_TRUE(consumer.Batches().empty());
    EXPECT_TRUE(reader.batch.empty());
    Feed(MakeReport(1, {Contact(7)}));
    EXPECT_EQ(consumer.Batches().size(), 1u);
}

TEST_F(Decoder, ShortReportCutBeforeItsCountContinuesTheFrame) {
    Settle();
    Feed(MakeReport(6, {Contact(1), Contact(2), Contact(3), Contact(4)}));
    // Cut before byte 61, so a further report of the frame whatever its byte 61 would say; record
    // 1 is cut inside and not decoded.
    auto report = MakeReport(3, {Contact(5), Contact(6, 0x1234)}, 0xEE);
    report.resize(19);
    Feed(report);
    EXPECT_EQ(consumer.Batches().size(), 1u);
    EXPECT_EQ(Ids(reader.batch), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(reader.expectedCount, 6);
}

TEST_F(Decoder, IgnoresReportsWhileClosedFailedOrPending) {
    Settle();
    Feed(MakeReport(6, {Contact(1), Contact(2), Contact(3), Contact(4)}));
    const auto batchBefore = reader.batch;
    const int expectedBefore = reader.expectedCount;
    const uint64_t stampsBefore = PerformanceTimer::CallCount();

    reader.SetOpen(false);
    Feed(MakeReport(2, {Contact(3), Contact(4)}));
    reader.SetOpen(true);

    reader.Post();
    reader.device.QueueReadFailure(sensorPipe, ERROR_GEN_FAILURE);
    reader.Decode(consumer);

    reader.Post();
    reader.Decode(consumer); // still pending
    reader.device.QueueReport(sensorPipe, MakeReport(1, {Contact(9)}));

    EXPECT_EQ(consumer.Batches().size(), 1u);
    EXPECT_EQ(Ids(reader.batch), Ids(batchBefore));
    EXPECT_EQ(reader.expectedCount, expectedBefore);
    EXPECT_EQ(PerformanceTimer::CallCount(), stampsBefore);

    // The frame goes on where it stood: two more records complete it.
    Feed(MakeReport(0, {Contact(5), Contact(6)}));
    EXPECT_EQ(Ids(consumer.Batches().back()), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(Decoder, ConsumerExceptionPropagatesWithoutCarryOver) {
    Settle();
    consumer.onBatch = [](std::vector<TouchEvent>&) { throw std::runtime_error("host"); };
    EXPECT_THROW(Feed(MakeReport(2, {Contact(1), Contact(2)})), std::runtime_error);
    EXPECT_EQ(Ids(reader.batch), (std::vector<int>{1, 2}));
}

} // namespace
