// Builds 64-byte sensor reports for tests.
#pragma once

#include <cstdint>
#include <vector>

#include "tavik/TouchEvent.h"

namespace tavik::test {

struct ContactBytes {
    uint8_t status;
    uint8_t id;
    uint16_t x;
    uint16_t y;
    uint16_t width;
    uint16_t height;
    uint8_t pressure;
};

// A report with `contacts` in records 0.. (at most four) and `count` in byte 61. Bytes that the
// decoder must not read are filled with `filler`.
inline std::vector<uint8_t> MakeReport(uint8_t count, const std::vector<ContactBytes>& contacts,
                                       uint8_t filler = 0) {
    std::vector<uint8_t> report(64, filler);
    for (size_t i = 0; i < contacts.size() && i < 4; ++i) {
        uint8_t* r = report.data() + 1 + 15 * i;
        const ContactBytes& c = contacts[i];
        r[0] = c.status;
        r[1] = c.id;
        r[2] = static_cast<uint8_t>(c.x);
        r[3] = static_cast<uint8_t>(c.x >> 8);
        r[6] = static_cast<uint8_t>(c.y);
        r[7] = static_cast<uint8_t>(c.y >> 8);
        r[10] = static_cast<uint8_t>(c.width);
        r[11] = static_cast<uint8_t>(c.width >> 8);
        r[12] = static_cast<uint8_t>(c.height);
        r[13] = static_cast<uint8_t>(c.height >> 8);
        r[14] = c.pressure;
    }
    report[61] = count;
    return report;
}

// A touching contact at a fixed place, told apart by its id.
inline ContactBytes Contact(uint8_t id) {
    return ContactBytes{0x01, id, 0x1000, 0x2000, 0x40, 0x40, 0x20};
}

// The ids of a batch, in order.
inline std::vector<int> Ids(const std::vector<orvo::pc::tavik::TouchEvent>& batch) {
    std::vector<int> ids;
    for (const orvo::pc::tavik::TouchEvent& e : batch)
        ids.push_back(e.id);
    return ids;
}

} // namespace tavik::test
