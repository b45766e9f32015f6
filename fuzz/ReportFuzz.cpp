// The report's decoding functions on their own, on any transfer: no reader, no simulated machine,
// so that millions of inputs a run are tried (the reader's whole frame assembly is the decoder
// target's).
//
// Input: the first byte is what the read buffer holds beyond the transfer; the rest (its first 64
// bytes) is the transfer. The transfer lies in an allocation of exactly its length, so that a
// record decoded past its end is a read the address sanitizer reports. Every value is checked
// against the layout read here byte by byte, apart from the decoder's code; encoding what was
// decoded gives the same bytes back, and the raw steps come back from the decoded units.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzHarness.h"
#include "input/TouchReport.h"

namespace {

namespace report = orvo::pc::tavik::report;
using orvo::pc::tavik::TouchEvent;

uint16_t Little(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] + 256 * bytes[1]);
}

// A record's values as the layout places them: status, id, x at 2, y at 6, width at 10, height
// at 12, pressure at 14.
report::RawRecord Expected(const uint8_t* record) {
    return report::RawRecord{record[0],          record[1],           Little(record + 2),
                             Little(record + 6), Little(record + 10), Little(record + 12),
                             record[14]};
}

void CheckRecord(const uint8_t* record, double timestamp) {
    const report::RawRecord raw = Expected(record);
    FUZZ_CHECK(report::ReadRecord(record) == raw, "a record reads as the layout places it");
    const TouchEvent event = report::DecodeRecord(record, timestamp);
    FUZZ_CHECK(event.id == raw.id && event.timestamp == timestamp,
               "id and time stamp pass as given");
    FUZZ_CHECK(event.touching == ((raw.status & 0x03) != 0x02),
               "only in range and lifted (low bits 2) decodes as not touching");
    FUZZ_CHECK(event.x == raw.x / 32768.0 && event.y == raw.y / 32768.0 &&
                   event.width == raw.width / 32768.0 && event.height == raw.height / 32768.0,
               "positions and sizes are raw steps of 2^-15");
    FUZZ_CHECK(event.pressure == raw.pressure / 128.0, "pressure is raw steps of 2^-7");
    FUZZ_CHECK(event.rawWidth == raw.width && event.rawHeight == raw.height &&
                   event.rawPressure == raw.pressure,
               "the raw values pass unchanged");
    FUZZ_CHECK(report::RawUnits(event.x) == raw.x && report::RawUnits(event.y) == raw.y &&
                   report::RawUnits(event.width) == raw.width &&
                   report::RawUnits(event.height) == raw.height,
               "every decoded unit gives its raw step back");
    // Writing what was read rewrites the read bytes as they were and leaves the others alone.
    uint8_t copy[report::recordSize];
    std::memcpy(copy, record, sizeof copy);
    report::WriteRecord(raw, copy);
    FUZZ_CHECK(std::memcmp(copy, record, sizeof copy) == 0,
               "a record written as read is unchanged");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t beyond = data[0];
    const size_t transferred = std::min<size_t>(size - 1, report::reportSize);
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[transferred]);
    std::memcpy(exact.get(), data + 1, transferred);

    const uint8_t count = report::ContactCount(exact.get(), transferred);
    FUZZ_CHECK(count == (transferred > 61 ? exact[61] : 0),
               "the count is byte 61, or 0 when the transfer ended before it");
    const size_t held = report::RecordsHeld(transferred);
    size_t whole = 0;
    for (size_t k = 0; k < 4; ++k)
        whole += 1 + 15 * (k + 1) <= transferred ? 1U : 0U;
    FUZZ_CHECK(held == whole, "the records held are those whose 15 bytes all came");
    for (size_t k = 0; k <= report::recordsPerReport; ++k) {
        const size_t start = 1 + 15 * k;
        const bool cut = k < 4 && transferred > start && transferred < start + 15;
        FUZZ_CHECK(report::RecordCut(transferred, k) == cut,
                   "a record is cut when some of its bytes came, not all");
        FUZZ_CHECK(!(cut && k < held), "a record held is never cut");
    }
    for (size_t k = 0; k < held; ++k) {
        FUZZ_CHECK(report::Record(exact.get(), k) == exact.get() + 1 + 15 * k,
                   "record k starts at byte 1 + 15 k");
        CheckRecord(report::Record(exact.get(), k), static_cast<double>(k) * 0.125);
    }

    // The records held, encoded again with the count and the byte beyond: every byte the decoder
    // reads is as it came, every other byte the filler.
    report::RawRecord records[report::recordsPerReport];
    for (size_t k = 0; k < held; ++k)
        records[k] = report::ReadRecord(report::Record(exact.get(), k));
    const std::vector<uint8_t> encoded = report::EncodeReport(records, held, count, beyond);
    FUZZ_CHECK(encoded.size() == report::reportSize, "a report is 64 bytes");
    FUZZ_CHECK(report::ContactCount(encoded.data(), encoded.size()) == count,
               "the count survives encoding");
    static constexpr size_t readOffsets[] = {0, 1, 2, 3, 6, 7, 10, 11, 12, 13, 14};
    std::vector<bool> read(report::reportSize, false);
    read[61] = true;
    for (size_t k = 0; k < held; ++k) {
        FUZZ_CHECK(report::ReadRecord(report::Record(encoded.data(), k)) == records[k],
                   "every record survives encoding");
        for (const size_t offset : readOffsets)
            read[1 + 15 * k + offset] = true;
    }
    for (size_t i = 0; i < report::reportSize; ++i)
        if (!read[i])
            FUZZ_CHECK(encoded[i] == beyond, "every byte the decoder does not read is the filler");
    return 0;
}
