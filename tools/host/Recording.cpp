#include "host/Recording.h"

#include <algorithm>
#include <utility>

#include "host/Gesture.h"
#include "host/Text.h"

namespace tavik::host {

ReportRecorder::ReportRecorder(orvo::pc::tavik::ITouchQueueInteraction& next,
                               const std::string& name, std::function<double()> timeSource)
    : consumer(next), clock(std::move(timeSource)),
      text("# " + Printable(name) +
           "\n# each line: +DELAY_MS since the previous report, then the report in hex\n") {}

void ReportRecorder::EnqueueTouchEvents(std::vector<orvo::pc::tavik::TouchEvent>& batch) {
    {
        std::lock_guard<std::mutex> guard(lock);
        const double nowMs = clock();
        // A frame announces up to 255 records in one byte.
        const size_t count = std::min<size_t>(batch.size(), report::largestFrame);
        for (size_t first = 0; first < count; first += recordsPerReport) {
            RawRecord records[recordsPerReport];
            size_t n = 0;
            for (; n < recordsPerReport && first + n < count; ++n) {
                const orvo::pc::tavik::TouchEvent& e = batch[first + n];
                records[n] = RawRecord{e.touching ? report::statusTouching : report::statusInRange,
                                       e.id,
                                       report::RawUnits(e.x),
                                       report::RawUnits(e.y),
                                       static_cast<uint16_t>(e.rawWidth),
                                       static_cast<uint16_t>(e.rawHeight),
                                       static_cast<uint8_t>(e.rawPressure)};
            }
            const double atMs =
                std::max(nowMs - (batch[count - 1].timestamp - batch[first].timestamp),
                         started ? previousMs : nowMs - maxReportDelayMs);
            const double delay =
                started ? std::min(atMs - previousMs, maxReportDelayMs) : defaultReportDelayMs;
            const std::string line = FormatReportLine(
                delay, SensorReport(records, n, first == 0 ? static_cast<uint8_t>(count) : 0));
            if (text.size() + line.size() > maxGestureFileBytes) {
                ++unrecorded;
                continue;
            }
            text += line;
            started = true;
            previousMs = atMs;
            ++recorded;
        }
    }
    consumer.EnqueueTouchEvents(batch);
}

bool ReportRecorder::DequeueTouchEvents(std::vector<orvo::pc::tavik::TouchEvent>& batch) {
    return consumer.DequeueTouchEvents(batch);
}

std::string ReportRecorder::Text() const {
    std::lock_guard<std::mutex> guard(lock);
    return text;
}

uint64_t ReportRecorder::RecordedReports() const {
    std::lock_guard<std::mutex> guard(lock);
    return recorded;
}

uint64_t ReportRecorder::UnrecordedReports() const {
    std::lock_guard<std::mutex> guard(lock);
    return unrecorded;
}

} // namespace tavik::host
