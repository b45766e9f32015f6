// What the library's reader says of a session: its counts, read without a lock while it pumps.
//
// Reports that formed no frame (a frame the sensor never finished, a further report whose frame
// start was lost, a record a transfer cut short) are touch data lost on the way in; failed reads
// and pipe resets are what the pump recovered from.
#pragma once

#include <cstdint>
#include <string>

#include "tavik/ITouchDeviceReader.h"

namespace tavik::host {

struct ReaderCounts {
    bool known = false; // the reader is the library's TavikDeviceReader
    uint64_t reportsRead = 0;
    uint64_t framesDelivered = 0;
    uint64_t framesDroppedUnfinished = 0;
    uint64_t reportsWithoutFrame = 0;
    uint64_t recordsCutShort = 0;
    uint64_t recordsWithRepeatedId = 0;
    uint64_t failedReads = 0;
    uint64_t pipeResets = 0;

    uint64_t Lost() const { return framesDroppedUnfinished + reportsWithoutFrame + recordsCutShort; }
};

// The counts of the library's reader; `known` false (and zeros) for any other reader.
ReaderCounts CountsOf(const orvo::pc::tavik::ITouchDeviceReader& reader);

// "1 frame the sensor never finished, 2 reports without their frame": touch data lost, for the
// problems; empty when none was.
std::string ReaderLosses(const ReaderCounts& counts);
// "3 failed reads, 1 pipe reset": what the pump recovered from; empty when nothing happened.
std::string ReaderNotes(const ReaderCounts& counts);

} // namespace tavik::host
