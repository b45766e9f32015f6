// The sensor's 64-byte touch report and its 15-byte contact records: layout and decoding.
//
// A report carries up to four contact records from byte 1 on, and at byte 61 the number of
// records of the frame it starts (0 in every further report of the frame). Multi-byte values
// are little-endian. Scales are exact powers of two, so every decoded value is exact.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavik/TouchEvent.h"

namespace orvo::pc::tavik::report {

inline constexpr size_t reportSize = 64;
inline constexpr size_t recordsPerReport = 4;
inline constexpr size_t firstRecordOffset = 1;
inline constexpr size_t recordSize = 15;
inline constexpr size_t contactCountOffset = 61;

// Offsets within a contact record.
inline constexpr size_t statusOffset = 0;
inline constexpr size_t idOffset = 1;
inline constexpr size_t xOffset = 2;
inline constexpr size_t yOffset = 6;
inline constexpr size_t widthOffset = 10;
inline constexpr size_t heightOffset = 12;
inline constexpr size_t pressureOffset = 14;

// The two low bits of the status byte; this value means lifted.
inline constexpr uint8_t statusMask = 0x03;
inline constexpr uint8_t statusLifted = 0x02;

inline constexpr double positionScale = 1.0 / 32768.0; // 2^-15 per raw step
inline constexpr double pressureScale = 1.0 / 128.0;   // 2^-7 per raw step

inline uint16_t ReadU16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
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

inline const uint8_t* Record(const uint8_t* report, size_t index) {
    return report + firstRecordOffset + index * recordSize;
}

inline TouchEvent DecodeRecord(const uint8_t* record, double timestamp) {
    const uint16_t rawWidth = ReadU16(record + widthOffset);
    const uint16_t rawHeight = ReadU16(record + heightOffset);
    const uint8_t rawPressure = record[pressureOffset];
    TouchEvent event;
    event.id = record[idOffset];
    event.touching = (record[statusOffset] & statusMask) != statusLifted;
    event.timestamp = timestamp;
    event.x = ReadU16(record + xOffset) * positionScale;
    event.y = ReadU16(record + yOffset) * positionScale;
    event.width = rawWidth * positionScale;
    event.height = rawHeight * positionScale;
    event.pressure = rawPressure * pressureScale;
    event.rawWidth = rawWidth;
    event.rawHeight = rawHeight;
    event.rawPressure = rawPressure;
    return event;
}

} // namespace orvo::pc::tavik::report
