// The report's layout, written once: what the encoder writes the decoder reads back, value for
// value, at the bytes the layout names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "input/TouchReport.h"

namespace {

namespace report = orvo::pc::tavik::report;
using report::RawRecord;

TEST(TouchReport, DecodingWhatWasEncodedGivesTheValuesBack) {
    const struct {
        const char* name;
        RawRecord record;
        bool touching;
    } cases[] = {
        {"all zero", {0x00, 0, 0, 0, 0, 0, 0}, true},
        {"touching as the sensor sends it",
         {report::statusTouching, 7, 0x4000, 0x2000, 0x0100, 0x0080, 0x40},
         true},
        {"in range, lifted", {report::statusInRange, 2, 0x8000, 0xC000, 0x0200, 0x0200, 0}, false},
        {"the largest values", {0xFF, 0xFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFF}, true},
        {"high bits of the status ignored", {0x06, 1, 0x0001, 0x0100, 0x00FF, 0xFF00, 0x80}, false},
        {"low and high bytes apart", {0x01, 0x80, 0x1234, 0x5678, 0x9ABC, 0xDEF0, 0x7F}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every record slot of the report, with the unread bytes filled, so that no value
        // borrows a byte the layout does not give it.
        for (size_t slot = 0; slot < report::recordsPerReport; ++slot) {
            std::vector<RawRecord> records(report::recordsPerReport, RawRecord{});
            records[slot] = c.record;
            const std::vector<uint8_t> bytes =
                report::EncodeReport(records.data(), records.size(), 9, 0xEE);
            ASSERT_EQ(bytes.size(), report::reportSize);
            const uint8_t* record = report::Record(bytes.data(), slot);
            EXPECT_EQ(report::ReadRecord(record), c.record) << "slot " << slot;
            const orvo::pc::tavik::TouchEvent e = report::DecodeRecord(record, 1.5);
            EXPECT_EQ(e.id, c.record.id);
            EXPECT_EQ(e.touching, c.touching);
            EXPECT_EQ(e.timestamp, 1.5);
            EXPECT_EQ(report::RawUnits(e.x), c.record.x);
            EXPECT_EQ(report::RawUnits(e.y), c.record.y);
            EXPECT_EQ(e.x, c.record.x / 32768.0);
            EXPECT_EQ(e.width, c.record.width / 32768.0);
            EXPECT_EQ(e.height, c.record.height / 32768.0);
            EXPECT_EQ(e.pressure, c.record.pressure / 128.0);
            EXPECT_EQ(e.rawWidth, c.record.width);
            EXPECT_EQ(e.rawHeight, c.record.height);
            EXPECT_EQ(e.rawPressure, c.record.pressure);
            EXPECT_EQ(report::ContactCount(bytes.data(), bytes.size()), 9);
        }
    }
}

// The documented positions: records 15 bytes apart from byte 1, little-endian values, the count
// at byte 61, and nothing else written.
TEST(TouchReport, EncodedBytesLieWhereTheLayoutSays) {
    const RawRecord records[] = {{0x03, 0x01, 0x4000, 0x2000, 0x0100, 0x0080, 0x40},
                                 {0x02, 0x02, 0x8000, 0xC000, 0x0200, 0x0200, 0x00}};
    const std::vector<uint8_t> bytes = report::EncodeReport(records, 2, 2, 0xEE);
    const std::vector<uint8_t> first(bytes.begin() + 1, bytes.begin() + 16);
    EXPECT_EQ(first, (std::vector<uint8_t>{0x03, 0x01, 0x00, 0x40, 0xEE, 0xEE, 0x00, 0x20, 0xEE,
                                           0xEE, 0x00, 0x01, 0x80, 0x00, 0x40}));
    const std::vector<uint8_t> second(bytes.begin() + 16, bytes.begin() + 31);
    EXPECT_EQ(second, (std::vector<uint8_t>{0x02, 0x02, 0x00, 0x80, 0xEE, 0xEE, 0x00, 0xC0, 0xEE,
                                            0xEE, 0x00, 0x02, 0x00, 0x02, 0x00}));
    for (size_t at : {size_t{0}, size_t{31}, size_t{45}, size_t{60}, size_t{62}, size_t{63}})
        EXPECT_EQ(bytes[at], 0xEE) << "byte " << at;
    EXPECT_EQ(bytes[61], 2);
    // More than four records: only four fit.
    const std::vector<RawRecord> five(5, RawRecord{0x01, 5, 1, 1, 1, 1, 1});
    const std::vector<uint8_t> full = report::EncodeReport(five.data(), five.size(), 5);
    EXPECT_EQ(report::RecordsHeld(full.size()), 4u);
    EXPECT_EQ(full[61], 5);
    EXPECT_EQ(full[62], 0);
}

// A frame goes out four records a report, its count in the first report only, each record once
// and in order; a frame is at most as large as its count byte.
TEST(TouchReport, AFrameIsSplitFourRecordsAReport) {
    for (const size_t n : {size_t{1}, size_t{4}, size_t{5}, size_t{9}, size_t{300}}) {
        std::vector<RawRecord> records;
        for (size_t i = 0; i < n; ++i)
            records.push_back(RawRecord{0x03, static_cast<uint8_t>(i), static_cast<uint16_t>(i),
                                        0, 0, 0, 0});
        const auto reports = report::EncodeFrame(records.data(), records.size());
        const size_t count = std::min(n, report::largestFrame);
        ASSERT_EQ(reports.size(), (count + 3) / 4) << n;
        size_t next = 0;
        for (size_t r = 0; r < reports.size(); ++r) {
            EXPECT_EQ(report::ContactCount(reports[r].data(), reports[r].size()),
                      r == 0 ? count : 0u);
            for (size_t k = 0; k < report::recordsPerReport && next < count; ++k, ++next)
                EXPECT_EQ(report::ReadRecord(report::Record(reports[r].data(), k)), records[next]);
        }
        EXPECT_EQ(next, count);
    }
}

// Positions in sensor units come back to the raw steps they decode from, clamped to 16 bits.
TEST(TouchReport, RawUnitsInvertTheScale) {
    EXPECT_EQ(report::RawUnits(0.5), 0x4000);
    EXPECT_EQ(report::RawUnits(1.999969482421875), 0xFFFF);
    EXPECT_EQ(report::RawUnits(2.5), 0xFFFF);
    EXPECT_EQ(report::RawUnits(-0.1), 0);
    for (uint32_t raw = 0; raw <= 0xFFFF; raw += 0x0101)
        EXPECT_EQ(report::RawUnits(raw * report::positionScale), raw);
}

} // namespace
