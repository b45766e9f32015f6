// The report decoder over any stream of reports, each with any transferred length.
//
// Input: a sequence of chunks, each a length byte L followed by L report bytes (at most 64 reach
// the read buffer, so the transferred length runs from 0 to 64). Every chunk is one completed
// read, into a buffer whose bytes beyond the transfer hold a marker rather than zeros: a record
// decoded from them, or from anything but the report's own bytes, is a finding.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Usb.h>

#include "FuzzHarness.h"
#include "input/TouchReport.h"
#include "tavik/TavikDeviceReader.h"

namespace {

using orvo::pc::tavik::tagReadBlock;
using orvo::pc::tavik::TavikDeviceReader;
using orvo::pc::tavik::TouchEvent;
namespace report = orvo::pc::tavik::report;

constexpr uint8_t sensorPipe = 0x81;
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

class FuzzedReader : public TavikDeviceReader {
public:
    FuzzedReader() {
        device = tavik::sim::AttachUsbDevice(tavik::sim::TouchSensorDescription());
        FUZZ_CHECK(device.OpenWinUsb(&deviceHandle, &winUsbHandle), "sensor opens");
        deviceOpen = true;
        event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~FuzzedReader() override { CloseHandle(event); }

    void Read(const std::vector<uint8_t>& bytes) {
        std::memset(&block, 0, sizeof block);
        std::memset(block.buffer, beyondTheTransfer, sizeof block.buffer);
        PostReadEndpoint(sensorPipe, event, &block);
        device.QueueReport(sensorPipe, bytes);
        CompleteReadEndpoint(&consumer, batch, expectedCount, &block);
    }

    tavik::sim::UsbDevice device;
    HANDLE event = nullptr;
    tagReadBlock block{};
    Consumer consumer;
    std::vector<TouchEvent> batch;
    int expectedCount = 0;
};

// The sample a record of the report gives, time stamp aside.
bool FromRecord(const TouchEvent& sample, const uint8_t* record) {
    const TouchEvent expected = report::DecodeRecord(record, sample.timestamp);
    return sample.id == expected.id && sample.touching == expected.touching &&
           sample.x == expected.x && sample.y == expected.y && sample.width == expected.width &&
           sample.height == expected.height && sample.pressure == expected.pressure &&
           sample.rawWidth == expected.rawWidth && sample.rawHeight == expected.rawHeight &&
           sample.rawPressure == expected.rawPressure;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tavik::sim::Reset();
    {
        FuzzedReader reader;
        // What the frame rules allow, followed from the outside: the frame's announced and
        // received records, and the batch's size (the carried-over sample, then the records of
        // the frame being collected).
        int announced = 0;
        int received = 0;
        size_t batchSize = 0;

        size_t at = 0;
        while (at < size) {
            const size_t length = data[at++];
            const size_t take = length < size - at ? length : size - at;
            std::vector<uint8_t> bytes(data + at, data + at + take);
            at += take;
            const size_t transferred = std::min<size_t>(bytes.size(), report::reportSize);
            // The report as it lies in the buffer: what came, then the marker.
            std::vector<uint8_t> buffer(report::reportSize, beyondTheTransfer);
            std::copy_n(bytes.begin(), transferred, buffer.begin());

            const uint8_t count =
                transferred > report::contactCountOffset ? buffer[report::contactCountOffset] : 0;
            if (count != 0) {
                if (received < announced)
                    batchSize -= static_cast<size_t>(received);
                announced = count;
                received = 0;
            }
            const size_t held =
                transferred > 1 ? std::min<size_t>((transferred - 1) / report::recordSize, 4) : 0;
            const size_t taken =
                std::min(held, static_cast<size_t>(std::max(0, announced - received)));
            received += static_cast<int>(taken);
            const bool completes = taken > 0 && received == announced;

            const size_t before = reader.consumer.deliveries;
            reader.Read(bytes);
            const bool delivered = reader.consumer.deliveries != before;

            FUZZ_CHECK(delivered == completes,
                       "a batch goes out exactly when a report completes the announced count");
            const std::vector<TouchEvent>& collected =
                delivered ? reader.consumer.last : reader.batch;
            FUZZ_CHECK(collected.size() == batchSize + taken,
                       "the batch holds the carried sample, the frame's records and no more");
            FUZZ_CHECK(collected.size() <= 256, "the batch never holds more than one frame");
            for (size_t k = 0; k < taken; ++k)
                FUZZ_CHECK(FromRecord(collected[batchSize + k], report::Record(buffer.data(), k)) &&
                               report::firstRecordOffset + (k + 1) * report::recordSize <=
                                   transferred,
                           "every decoded record comes whole from the transferred bytes");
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
