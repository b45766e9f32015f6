// The report decoder over any stream of reports, each with any transferred length.
//
// Input: a sequence of chunks, each a length byte L followed by L report bytes (at most 64 reach
// the read buffer; the rest of a read reads as zero). Every chunk is one completed read.
#include <cstdint>
#include <cstring>
#include <vector>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Usb.h>

#include "FuzzHarness.h"
#include "tavik/TavikDeviceReader.h"

namespace {

using orvo::pc::tavik::tagReadBlock;
using orvo::pc::tavik::TavikDeviceReader;
using orvo::pc::tavik::TouchEvent;

constexpr uint8_t sensorPipe = 0x81;

class Consumer : public orvo::pc::tavik::ITouchQueueInteraction {
public:
    void EnqueueTouchEvents(std::vector<TouchEvent>& batch) override {
        ++deliveries;
        lastSize = batch.size();
    }
    bool DequeueTouchEvents(std::vector<TouchEvent>&) override { return false; }
    size_t deliveries = 0;
    size_t lastSize = 0;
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

    void Read(const std::vector<uint8_t>& report) {
        std::memset(&block, 0, sizeof block);
        PostReadEndpoint(sensorPipe, event, &block);
        device.QueueReport(sensorPipe, report);
        CompleteReadEndpoint(&consumer, batch, expectedCount, &block);
    }

    tavik::sim::UsbDevice device;
    HANDLE event = nullptr;
    tagReadBlock block{};
    Consumer consumer;
    std::vector<TouchEvent> batch;
    int expectedCount = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tavik::sim::Reset();
    {
        FuzzedReader reader;
        // What the frame rules allow, followed from the outside: records taken per report, and
        // whether the first frame of the run has started (the count carried in from earlier runs
        // of this process is unknown, so checks start with the first frame-start report).
        bool started = false;
        int announced = 0;
        int received = 0;
        size_t sinceDelivery = 0; // records taken since the last delivery
        size_t carried = 0;       // the carried-over sample in the batch, 0 or 1

        size_t at = 0;
        while (at < size) {
            const size_t length = data[at++];
            const size_t take = length < size - at ? length : size - at;
            std::vector<uint8_t> report(data + at, data + at + take);
            at += take;

            uint8_t count = 0;
            if (report.size() > 61)
                count = report[61];
            if (count != 0) {
                started = true;
                announced = count;
                received = 0;
            }
            int taken = 0;
            if (started)
                while (taken < 4 && received < announced) {
                    ++taken;
                    ++received;
                }
            const size_t before = reader.consumer.deliveries;
            const size_t batchBefore = reader.batch.size();
            reader.Read(report);
            const bool delivered = reader.consumer.deliveries != before;

            if (!started)
                continue;
            FUZZ_CHECK(received <= announced, "received count passes the expected one");
            FUZZ_CHECK(reader.batch.size() <= batchBefore + 4 || delivered,
                       "a report adds at most four samples");
            sinceDelivery += static_cast<size_t>(taken);
            FUZZ_CHECK(delivered == (received == announced),
                       "a batch goes out exactly when the announced count is reached");
            if (delivered) {
                FUZZ_CHECK(reader.consumer.lastSize <= carried + sinceDelivery,
                           "a batch holds at most the carried sample and the records since");
                FUZZ_CHECK(reader.consumer.lastSize == batchBefore + static_cast<size_t>(taken),
                           "a batch holds what was collected and this report's records");
                FUZZ_CHECK(reader.batch.size() == (reader.consumer.lastSize == 0 ? 0u : 1u),
                           "one sample is carried over");
                carried = reader.batch.size();
                sinceDelivery = 0;
            }
        }
    }
    FUZZ_CHECK(tavik::sim::TakeViolations().empty(), "the simulated machine saw no violation");
    FUZZ_CHECK(tavik::sim::Leaks().empty(), "nothing is left held");
    return 0;
}
