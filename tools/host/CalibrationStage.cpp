#include "host/CalibrationStage.h"

#include <utility>

namespace tavik::host {

CalibrationStage::CalibrationStage(CalibrationFlowSettings settings,
                                   std::function<double()> timeSource)
    : flow(settings), clock(std::move(timeSource)) {}

void CalibrationStage::EnqueueTouchEvents(std::vector<orvo::pc::tavik::TouchEvent>& batch) {
    {
        std::lock_guard<std::mutex> guard(lock);
        flow.OnBatch(batch, clock());
    }
    batch.clear();
}

bool CalibrationStage::DequeueTouchEvents(std::vector<orvo::pc::tavik::TouchEvent>&) {
    return false;
}

void CalibrationStage::Tick() {
    std::lock_guard<std::mutex> guard(lock);
    flow.OnTick(clock());
}

void CalibrationStage::Cancel() {
    std::lock_guard<std::mutex> guard(lock);
    flow.Cancel();
}

CalibrationScreen CalibrationStage::Screen() const {
    std::lock_guard<std::mutex> guard(lock);
    return flow.Screen();
}

CalibrationOutcome CalibrationStage::Outcome() const {
    std::lock_guard<std::mutex> guard(lock);
    return flow.Outcome();
}

std::optional<CalibrationFit> CalibrationStage::Fit() const {
    std::lock_guard<std::mutex> guard(lock);
    return flow.Fit();
}

uint64_t CalibrationStage::Refusals() const {
    std::lock_guard<std::mutex> guard(lock);
    return flow.Refusals();
}

} // namespace tavik::host
