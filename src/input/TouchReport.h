// The sensor's 64-byte touch report and its 15-byte contact records: the layout, written once,
// with the decoder that the reader uses and the encoder that everything making reports uses (the
// gesture files, the recorder, the tests, the benchmarks and the fuzz targets).
//
// A report carries up to four contact records from byte 1 on, and at byte 61 the number of
// records of the frame it starts (0 in every further report of the frame). Byte 0 and bytes 62
// and 63 are not read. Multi-byte values are little-endian and unsigned. Scales are exact powers
// of two, so every decoded value is exact, and decoding what was encoded gives the values back.
// This header is internal to the library and its own tools; it needs only the sample type.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tavik/TouchEvent.h"

namespace orvo::pc::tavik::report {

inline constexpr size_t reportSize = 64;
inline constexpr size_t recordsPerReport = 4;
// Byte 0: the sensor's report id, which the decoder does not read.
inline constexpr size_t reportIdOffset = 0;
inline constexpr size_t firstRecordOffset = 1;
inline constexpr size_t recordSize = 15;
inline constexpr size_t contactCountOffset = 61;
// The most records a frame can announce in its one count byte.
inline constexpr size_t largestFrame = 255;

// Offsets within a contact record; bytes 4, 5, 8 and 9 are not read.
inline constexpr size_t statusOffset = 0;
inline constexpr size_t idOffset = 1;
inline constexpr size_t xOffset = 2;
inline constexpr size_t yOffset = 6;
inline constexpr size_t widthOffset = 10;
inline constexpr size_t heightOffset = 12;
inline constexpr size_t pressureOffset = 14;

// Only the two low bits of the status byte are read. In range but lifted off the surface is the
// one value of them that decodes as not touching; the sensor sends a touching contact as 3 (0
// and 1 decode as touching too).
inline constexpr uint8_t statusMask = 0x03;
inline constexpr uint8_t statusInRange = 0x02;
inline constexpr uint8_t statusTouching = 0x03;

inline constexpr double positionScale = 1.0 / 32768.0; // 2^-15 per raw step
inline constexpr double pressureScale = 1.0 / 128.0;   // 2^-7 per raw step

// One contact record's values as the sensor sends them.
struct RawRecord {
    uint8_t status = 0;
    uint8_t id = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t pressure = 0;
};

inline bool operator==(const RawRecord& a, const RawRecord& b) {
    return a.status == b.status && a.id == b.id && a.x == b.x && a.y == b.y && a.width == b.width &&
           a.height == b.height && a.pressure == b.pressure;
}

// The raw 16-bit value nearest to a position or size in sensor units (1.0 = 32768 steps), within
// 0 to 65535: the inverse of the decoder's scale, exact for every value it decodes.
inline uint16_t RawUnits(double units) {
    return static_cast<uint16_t>(std::clamp(std::round(units / positionScale), 0.0, 65535.0));
}

inline uint16_t ReadU16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline void WriteU16(uint8_t* bytes, uint16_t value) {
    bytes[0] = static_cast<uint8_t>(value & 0xFF);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

// The frame's count, or 0 (a further report) when the transfer ended before the count byte.
inline uint8_t ContactCount(const uint8_t* report, size_t transferred) {
    return transferred > contactCountOffset ? report[contactCountOffset] : 0;
}

// How many records a transfer of that many bytes holds in full.
inline size_t RecordsHeld(size_t transferred) {
    if (transferred <= firstRecordOffset)
        return 0;
    const size_t held = (transferred - firstRecordOffset) / recordSize;
    return held < recordsPerReport ? held : recordsPerReport;
}

// Whether the transfer ended inside record `index`: some of its bytes came, not all.
inline bool RecordCut(size_t transferred, size_t index) {
    const size_t start = firstRecordOffset + index * recordSize;
    return index < recordsPerReport && transferred > start && transferred < start + recordSize;
}

inline const uint8_t* Record(const uint8_t* report, size_t index) {
    return report + firstRecordOffset + index * recordSize;
}

inline uint8_t* Record(uint8_t* report, size_t index) {
    return report + firstRecordOffset + index * recordSize;
}

inline RawRecord ReadRecord(const uint8_t* record) {
    RawRecord values;
    values.status = record[statusOffset];
    values.id = record[idOffset];
    values.x = ReadU16(record + xOffset);
    values.y = ReadU16(record + yOffset);
    values.width = ReadU16(record + widthOffset);
    values.height = ReadU16(record + heightOffset);
    values.pressure = record[pressureOffset];
    return values;
}

// Writes the record's bytes that the decoder reads; the others are left as they are.
inline void WriteRecord(const RawRecord& values, uint8_t* record) {
    record[statusOffset] = values.status;
    record[idOffset] = values.id;
    WriteU16(record + xOffset, values.x);
    WriteU16(record + yOffset, values.y);
    WriteU16(record + widthOffset, values.width);
    WriteU16(record + heightOffset, values.height);
    record[pressureOffset] = values.pressure;
}

inline bool Touching(uint8_t status) {
    return (status & statusMask) != statusInRange;
}

inline TouchEvent DecodeRecord(const uint8_t* record, double timestamp) {
    const RawRecord raw = ReadRecord(record);
    TouchEvent event;
    event.id = raw.id;
    event.touching = Touching(raw.status);
    event.timestamp = timestamp;
    event.x = raw.x * positionScale;
    event.y = raw.y * positionScale;
    event.width = raw.width * positionScale;
    event.height = raw.height * positionScale;
    event.pressure = raw.pressure * pressureScale;
    event.rawWidth = raw.width;
    event.rawHeight = raw.height;
    event.rawPressure = raw.pressure;
    return event;
}

// A whole report: the first `n` records (at most four) from byte 1 on, `count` at the count byte,
// and `filler` in every byte the decoder does not read (the report id, the records' unread bytes,
// the records not given, the last two bytes).
inline std::vector<uint8_t> EncodeReport(const RawRecord* records, size_t n, uint8_t count,
                                         uint8_t filler = 0) {
    std::vector<uint8_t> report(reportSize, filler);
    for (size_t r = 0; r < n && r < recordsPerReport; ++r)
        WriteRecord(records[r], Record(report.data(), r));
    report[contactCountOffset] = count;
    return report;
}

// A frame's reports: its first `n` records (at most largestFrame) four a report, the frame's
// count in the first report and 0 in each further one.
inline std::vector<std::vector<uint8_t>> EncodeFrame(const RawRecord* records, size_t n) {
    const size_t count = n < largestFrame ? n : largestFrame;
    std::vector<std::vector<uint8_t>> reports;
    for (size_t first = 0; first < count; first += recordsPerReport) {
        const size_t held = count - first < recordsPerReport ? count - first : recordsPerReport;
        reports.push_back(EncodeReport(records + first, held,
                                       first == 0 ? static_cast<uint8_t>(count) : uint8_t{0}));
    }
    return reports;
}

} // namespace orvo::pc::tavik::report
