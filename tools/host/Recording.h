// Recording what the sensor sends, as a gesture file that the demo plays back.
//
// The reader hands its host complete frames, decoded; the recorder stands between the reader and
// the host's consumer and writes each frame back into the reports that carried it, four records
// to a report with the frame's count in the first. A frame is timed by the host's clock when it
// arrives, its earlier reports by their records' decoding times before that.
// The decoder's scales are exact, so those reports decode to the same samples: a replay gives
// the consumer the same frames at the same intervals. What never formed a frame (a report cut
// short, a frame whose count was not reached) never reaches a host and is not in the recording;
// a pause longer than a gesture file's longest delay (a minute) is recorded as that delay.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tavik/ITouchQueueInteraction.h"
#include "tavik/TouchEvent.h"

namespace tavik::host {

class ReportRecorder : public orvo::pc::tavik::ITouchQueueInteraction {
public:
    // `name` goes into the recording's first comment line; `clock` gives the time in
    // milliseconds (the one the host's forwarder runs on).
    ReportRecorder(orvo::pc::tavik::ITouchQueueInteraction& consumer, const std::string& name,
                   std::function<double()> clock);

    // Records the batch's reports, then hands it on.
    void EnqueueTouchEvents(std::vector<orvo::pc::tavik::TouchEvent>& batch) override;
    bool DequeueTouchEvents(std::vector<orvo::pc::tavik::TouchEvent>& batch) override;

    // The gesture file's text so far; a recording stops growing at the size a gesture file may
    // have, and the reports after that are counted instead.
    std::string Text() const;
    uint64_t RecordedReports() const;
    uint64_t UnrecordedReports() const;

private:
    orvo::pc::tavik::ITouchQueueInteraction& consumer;
    std::function<double()> clock;
    mutable std::mutex lock;
    std::string text;
    bool started = false;
    double previousMs = 0.0;
    uint64_t recorded = 0;
    uint64_t unrecorded = 0;
};

} // namespace tavik::host
