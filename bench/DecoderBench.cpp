// The decoder's cost per report, and its heap allocations in a steady stream of frames.
//
// Each read is completed once on the simulated sensor; the decoder is then run again and again
// on the completed block, as the pump would on a new report of the same content, so that the
// figure is the decoder's own: the overlapped-result query, the four time stamps, decoding,
// appending, the counts, the consumer call and the carry-over. The same figure with a report
// observer set (one that does nothing) shows what the unset observer costs the path: no more
// than a set one.
#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Usb.h>

#include "BenchSupport.h"
#include "input/TouchReport.h"
#include "support/FedReader.h"

namespace {

using orvo::pc::tavik::tagReadBlock;
using orvo::pc::tavik::TouchEvent;
using tavik::test::FedReader;
namespace report = orvo::pc::tavik::report;

class NullConsumer : public orvo::pc::tavik::ITouchQueueInteraction {
public:
    void EnqueueTouchEvents(std::vector<TouchEvent>& batch) override {
        benchmark::DoNotOptimize(batch.data());
    }
    bool DequeueTouchEvents(std::vector<TouchEvent>&) override { return false; }
};

// Four touching contacts from `firstId` on, `count` at the count byte.
std::vector<uint8_t> Report(uint8_t count, uint8_t firstId) {
    report::RawRecord records[report::recordsPerReport];
    for (uint8_t i = 0; i < report::recordsPerReport; ++i) {
        const auto id = static_cast<uint8_t>(firstId + i);
        const auto x = static_cast<uint16_t>(0x1234 + 0x100 * i);
        records[i] = report::RawRecord{0x01, id, x, 0x6000, 0x40, 0x40, 0x20};
    }
    return report::EncodeReport(records, report::recordsPerReport, count);
}

// The fed reader with a consumer that only touches the batch.
class BenchReader : public FedReader {
public:
    // Completes one read on `block` with `report`.
    void Complete(tagReadBlock& on, const std::vector<uint8_t>& report) {
        Post(on);
        Send(report);
    }
    void Decode(tagReadBlock& on) { FedReader::Decode(consumer, on); }

    NullConsumer consumer;
};

void DoNothing(void*, const uint8_t* report, size_t) {
    benchmark::DoNotOptimize(report);
}

void FourContactReports(benchmark::State& state) {
    tavik::sim::Reset();
    BenchReader reader;
    tagReadBlock block;
    reader.Complete(block, Report(4, 1));
    reader.Decode(block); // the batch reaches its steady size
    for (auto _ : state)
        reader.Decode(block);
}

void FourContactReportsObserved(benchmark::State& state) {
    tavik::sim::Reset();
    BenchReader reader;
    reader.SetReportObserver(&DoNothing, nullptr);
    tagReadBlock block;
    reader.Complete(block, Report(4, 1));
    reader.Decode(block);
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

// The unset observer against a set one that does nothing, side by side: blocks of decodes of the
// same block, with and without, taking turns on one reader (which goes first alternates); the
// median of the blocks' ratios, so that a drift of the machine's speed moves both sides of each.
double UnsetVsSetObserver() {
    tavik::sim::Reset();
    BenchReader reader;
    tagReadBlock block;
    reader.Complete(block, Report(4, 1));
    reader.Decode(block);
    const int pairs = tavik::bench::Sized(400, 20);
    constexpr int blockDecodes = 1000;
    std::vector<double> ratios;
    const auto timeBlock = [&] {
        const tavik::bench::Clock::time_point start = tavik::bench::Clock::now();
        for (int i = 0; i < blockDecodes; ++i)
            reader.Decode(block);
        return tavik::bench::Nanoseconds(start, tavik::bench::Clock::now());
    };
    const auto timeUnset = [&] {
        reader.SetReportObserver(nullptr, nullptr);
        return timeBlock();
    };
    const auto timeSet = [&] {
        reader.SetReportObserver(&DoNothing, nullptr);
        return timeBlock();
    };
    for (int p = 0; p < pairs; ++p) {
        // Which goes first alternates, so that neither side is always the one after a switch.
        double unset = 0;
        double set = 0;
        if (p % 2 == 0) {
            unset = timeUnset();
            set = timeSet();
        } else {
            set = timeSet();
            unset = timeUnset();
        }
        ratios.push_back(set > 0 ? unset / set : 0.0);
    }
    reader.SetReportObserver(nullptr, nullptr);
    return tavik::bench::Percentile(ratios, 0.5);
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
    const int rounds = tavik::bench::Sized(100000, 1000);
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

BENCHMARK(FourContactReports)->Repetitions(tavik::bench::Sized(9, 1))->ReportAggregatesOnly(true);
BENCHMARK(FourContactReportsObserved)
    ->Repetitions(tavik::bench::Sized(9, 1))
    ->ReportAggregatesOnly(true);
BENCHMARK(SixContactFrames)->Repetitions(tavik::bench::Sized(9, 1))->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tavik::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    constexpr double microframeNs = 125000.0;
    const double fourNs = reporter.medians["FourContactReports"];
    const double observedNs = reporter.medians["FourContactReportsObserved"];
    const double sixNs = reporter.medians["SixContactFrames"] / 2.0; // per report
    std::printf("decoder: %.1f ns per 4-contact report, %.1f ns per report of 6-contact frames\n",
                fourNs, sixNs);
    std::printf("decoder: %.1f ns per 4-contact report with an observer that does nothing, "
                "%.1f ns without one\n",
                observedNs, fourNs);
    const double worst = fourNs > sixNs ? fourNs : sixNs;
    // The pump's own figure, paced at the sensor's rate, is LatencyBench's
    // decode_share_of_microframe; this one, from a hot loop, is the decoder at its fastest.
    tavik::bench::Info("decode_hot_share_of_microframe", worst / microframeNs,
                       "the same block decoded in a hot loop");
    // The unset observer is one test of a pointer: never dearer than calling one that is set. The
    // two sides cost almost the same, so the limit leaves them the blocks' noise (seen up to
    // 1.001); any work on the unset path (a message built and dropped: 5) goes far past it.
    tavik::bench::Ratio("unset_observer_vs_set", UnsetVsSetObserver(), "<=", 1.05);
    tavik::bench::Ratio("allocations_per_report", AllocationsPerReport(), "==", 0.0);
    tavik::sim::Reset();
    return 0;
}
