// The decoder's cost per report, and its heap allocations in a steady stream of frames.
//
// Each read is completed once on the simulated sensor; the decoder is then run again and again
// on the completed block, as the pump would on a new report of the same content, so that the
// figure is the decoder's own: the overlapped-result query, the four time stamps, decoding,
// appending, the consumer call and the carry-over.
#include <cstring>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Usb.h>

#include "BenchSupport.h"
#include "tavik/TavikDeviceReader.h"

namespace {

using orvo::pc::tavik::tagReadBlock;
using orvo::pc::tavik::TavikDeviceReader;
using orvo::pc::tavik::TouchEvent;

constexpr uint8_t sensorPipe = 0x81;

class NullConsumer : public orvo::pc::tavik::ITouchQueueInteraction {
public:
    void EnqueueTouchEvents(std::vector<TouchEvent>& batch) override {
        benchmark::DoNotOptimize(batch.data());
    }
    bool DequeueTouchEvents(std::vector<TouchEvent>&) override { return false; }
};

std::vector<uint8_t> Report(uint8_t count, uint8_t firstId) {
    std::vector<uint8_t> report(64, 0);
    for (int i = 0; i < 4; ++i) {
        uint8_t* r = report.data() + 1 + 15 * i;
        r[0] = 0x01;
        r[1] = static_cast<uint8_t>(firstId + i);
        r[2] = 0x34;
        r[3] = static_cast<uint8_t>(0x12 + i);
        r[6] = 0x00;
        r[7] = 0x60;
        r[10] = 0x40;
        r[12] = 0x40;
        r[14] = 0x20;
    }
    report[61] = count;
    return report;
}

class BenchReader : public TavikDeviceReader {
public:
    BenchReader() {
        device = tavik::sim::AttachUsbDevice(tavik::sim::TouchSensorDescription());
        device.OpenWinUsb(&deviceHandle, &winUsbHandle);
        deviceOpen = true;
        event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~BenchReader() override { CloseHandle(event); }

    // Completes one read on `block` with `report`.
    void Complete(tagReadBlock& block, const std::vector<uint8_t>& report) {
        std::memset(&block, 0, sizeof block);
        PostReadEndpoint(sensorPipe, event, &block);
        device.QueueReport(sensorPipe, report);
    }
    void Decode(tagReadBlock& block) {
        CompleteReadEndpoint(&consumer, batch, expectedCount, &block);
    }

    tavik::sim::UsbDevice device;
    HANDLE event = nullptr;
    NullConsumer consumer;
    std::vector<TouchEvent> batch;
    int expectedCount = 0;
};

void FourContactReports(benchmark::State& state) {
    tavik::sim::Reset();
    BenchReader reader;
    tagReadBlock block;
    reader.Complete(block, Report(4, 1));
    reader.Decode(block); // the batch reaches its steady size
    for (auto _ : state)
        reader.Decode(block);
}

// Frames of six contacts: a full report and a further one with two records.
void SixContactFrames(benchmark::State& state) {
    tavik::sim::Reset();
    BenchReader reader;
    tagReadBlock first;
    tagReadBlock second;
    reader.Complete(first, Report(6, 1));
    reader.Complete(second, Report(0, 5));
    reader.Decode(first);
    reader.Decode(second);
    for (auto _ : state) {
        reader.Decode(first);
        reader.Decode(second);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
}

// Heap allocations per report over a steady stream of same-size frames, counted outside the
// benchmark framework so that only the decoder's own show.
double AllocationsPerReport() {
    tavik::sim::Reset();
    BenchReader reader;
    tagReadBlock four;
    tagReadBlock first;
    tagReadBlock second;
    reader.Complete(four, Report(4, 1));
    reader.Complete(first, Report(6, 1));
    reader.Complete(second, Report(0, 5));
    for (int warm = 0; warm < 4; ++warm) {
        reader.Decode(four);
        reader.Decode(first);
        reader.Decode(second);
    }
    constexpr int rounds = 100000;
    const uint64_t before = tavik::bench::Allocations();
    for (int i = 0; i < rounds; ++i) {
        reader.Decode(four);
        reader.Decode(first);
        reader.Decode(second);
    }
    const uint64_t allocated = tavik::bench::Allocations() - before;
    std::printf("decoder: %llu heap allocations over %d reports\n",
                static_cast<unsigned long long>(allocated), rounds * 3);
    return static_cast<double>(allocated) / (rounds * 3.0);
}

BENCHMARK(FourContactReports)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(SixContactFrames)->Repetitions(9)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tavik::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    constexpr double microframeNs = 125000.0;
    const double fourNs = reporter.medians["FourContactReports"];
    const double sixNs = reporter.medians["SixContactFrames"] / 2.0; // per report
    std::printf("decoder: %.1f ns per 4-contact report, %.1f ns per report of 6-contact frames\n",
                fourNs, sixNs);
    const double worst = fourNs > sixNs ? fourNs : sixNs;
    tavik::bench::Ratio("decode_share_of_microframe", worst / microframeNs, "<=", 0.001);
    tavik::bench::Ratio("allocations_per_report", AllocationsPerReport(), "==", 0.0);
    tavik::sim::Reset();
    return 0;
}
