// The report decoder over any stream of reports, each with any transferred length.
//
// Input: a sequence of chunks, each a length byte L followed by L report bytes (at most 64 reach
// the read buffer, so the transferred length runs from 0 to 64). Every chunk is one completed
// read, into a buffer whose bytes beyond the transfer hold a marker rather than zeros: a record
// decoded from them, or from anything but the report's own bytes, is a finding. The reader's
// counts and its report observer are followed too, against a model of the frame rules written
// here apart from the reader's code.
#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <vector>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Usb.h>

#include "FuzzHarness.h"
#include "input/TouchReport.h"
#include "support/FedReader.h"

namespace {

using orvo::pc::tavik::TouchEvent;
namespace report = orvo::pc::tavik::report;

constexpr uint8_t beyondTheTransfer = 0xA5;

class Consumer : public orvo::pc::tavik::ITouchQueueInteraction {
public:
    void EnqueueTouchEvents(std::vector<TouchEvent>& batch) override {
        ++deliveries;
        last = batch;
    }
    bool DequeueTouchEvents(std::vector<TouchEvent>&) override { return false; }
    size_t deliveries = 0;
    std::vector<TouchEvent> last;
};

// What the report observer was last given.
struct Observed {
    size_t calls = 0;
    std::vector<uint8_t> bytes;
};

void Observe(void* context, const uint8_t* bytes, size_t length) {
    auto* observed = static_cast<Observed*>(context);
    ++observed->calls;
    observed->bytes.assign(bytes, bytes + length);
}

// The sample a record of the report gives, time stamp aside.
bool FromRecord(const TouchEvent& sample, const uint8_t* record) {
    const TouchEvent expected = report::DecodeRecord(record, sample.timestamp);
    return sample.id == expected.id && sample.touching == expected.touching &&
           sample.x == expected.x && sample.y == expected.y && sample.width == expected.width &&
           sample.height == expected.height && sample.pressure == expected.pressure &&
           sample.rawWidth == expected.rawWidth && sample.rawHeight == expected.rawHeight &&
           sample.rawPressure == expected.rawPressure;
}

// The counts the model expects, kept as the reader's are.
struct Counts {
    uint64_t reports = 0;
    uint64_t frames = 0;
    uint64_t unfinished = 0;
    uint64_t withoutFrame = 0;
    uint64_t cutShort = 0;
    uint64_t repeated = 0;
};

bool SameCounts(const Counts& c, const tavik::test::FedReader& reader) {
    return c.reports == reader.ReportsRead() && c.frames == reader.FramesDelivered() &&
           c.unfinished == reader.FramesDroppedUnfinished() &&
           c.withoutFrame == reader.ReportsWithoutFrame() &&
           c.cutShort == reader.RecordsCutShort() && c.repeated == reader.RecordsWithRepeatedId();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tavik::sim::Reset();
    {
        tavik::test::FedReader reader;
        FUZZ_CHECK(reader.Opened(), "sensor opens");
        Consumer consumer;
        Observed observed;
        FUZZ_CHECK(reader.SetReportObserver(&Observe, &observed), "the observer can be set");
        // What the frame rules allow, followed from the outside: the frame's announced and
        // received records, the batch's size (the carried-over sample, then the records of the
        // frame being collected), the ids the frame brought so far.
        int announced = 0;
        int received = 0;
        size_t batchSize = 0;
        std::bitset<256> ids;
        Counts counts;

        size_t at = 0;
        while (at < size) {
            const size_t length = data[at++];
            const size_t take = length < size - at ? length : size - at;
            std::vector<uint8_t> bytes(data + at, data + at + take);
            at += take;
            const size_t transferred = std::min<size_t>(bytes.size(), report::reportSize);
            bytes.resize(transferred);
            // The report as it lies in the buffer: what came, then the marker.
            std::vector<uint8_t> buffer(report::reportSize, beyondTheTransfer);
            std::copy_n(bytes.begin(), transferred, buffer.begin());

            ++counts.reports;
            const uint8_t count = transferred > 61 ? buffer[61] : 0;
            const bool open = received < announced;
            if (count != 0) {
                if (open) {
                    batchSize -= static_cast<size_t>(received);
                    ++counts.unfinished;
                }
                announced = count;
                received = 0;
                ids.reset();
            }
            const size_t held = transferred > 1 ? std::min<size_t>((transferred - 1) / 15, 4) : 0;
            const size_t taken =
                std::min(held, static_cast<size_t>(std::max(0, announced - received)));
            for (size_t k = 0; k < taken; ++k) {
                const uint8_t id = buffer[1 + 15 * k + 1];
                if (ids.test(id))
                    ++counts.repeated;
                ids.set(id);
            }
            received += static_cast<int>(taken);
            const size_t nextStart = 1 + 15 * taken;
            if (received < announced && taken < 4 && transferred > nextStart &&
                transferred < nextStart + 15)
                ++counts.cutShort;
            if (taken == 0 && count == 0 && !open && held != 0)
                ++counts.withoutFrame;
            const bool completes = taken > 0 && received == announced;
            if (completes)
                ++counts.frames;

            const size_t before = consumer.deliveries;
            reader.Feed(bytes, consumer, beyondTheTransfer);
            const bool delivered = consumer.deliveries != before;

            FUZZ_CHECK(observed.calls == counts.reports && observed.bytes == bytes,
                       "the observer sees every transfer, as it came, before decoding");
            FUZZ_CHECK(delivered == completes,
                       "a batch goes out exactly when a report completes the announced count");
            const std::vector<TouchEvent>& collected = delivered ? consumer.last : reader.batch;
            FUZZ_CHECK(collected.size() == batchSize + taken,
                       "the batch holds the carried sample, the frame's records and no more");
            FUZZ_CHECK(collected.size() <= 256, "the batch never holds more than one frame");
            for (size_t k = 0; k < taken; ++k)
                FUZZ_CHECK(FromRecord(collected[batchSize + k], report::Record(buffer.data(), k)) &&
                               report::firstRecordOffset + (k + 1) * report::recordSize <=
                                   transferred,
                           "every decoded record comes whole from the transferred bytes");
            FUZZ_CHECK(SameCounts(counts, reader), "the reader counts what the model counts");
            batchSize += taken;
            if (delivered) {
                FUZZ_CHECK(reader.batch.size() == 1u, "one sample is carried over");
                batchSize = 1;
            }
        }
    }
    FUZZ_CHECK(tavik::sim::TakeViolations().empty(), "the simulated machine saw no violation");
    FUZZ_CHECK(tavik::sim::Leaks().empty(), "nothing is left held");
    return 0;
}
