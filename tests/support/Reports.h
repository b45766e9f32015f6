// Sensor reports for tests, made by the library's own encoder (input/TouchReport.h).
#pragma once

#include <cstdint>
#include <vector>

#include "input/TouchReport.h"
#include "tavik/TouchEvent.h"

namespace tavik::test {

using orvo::pc::tavik::report::RawRecord;

// A report with `records` in records 0.. (at most four) and `count` in its count byte. Bytes that
// the decoder must not read are filled with `filler`.
inline std::vector<uint8_t> MakeReport(uint8_t count, const std::vector<RawRecord>& records,
                                       uint8_t filler = 0) {
    return orvo::pc::tavik::report::EncodeReport(records.data(), records.size(), count, filler);
}

// A touching contact at a fixed place, told apart by its id.
inline RawRecord Contact(uint8_t id) {
    return RawRecord{0x01, id, 0x1000, 0x2000, 0x40, 0x40, 0x20};
}

// The ids of a batch, in order.
inline std::vector<int> Ids(const std::vector<orvo::pc::tavik::TouchEvent>& batch) {
    std::vector<int> ids;
    for (const orvo::pc::tavik::TouchEvent& e : batch)
        ids.push_back(e.id);
    return ids;
}

} // namespace tavik::test
