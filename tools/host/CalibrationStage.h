// The calibration as a session runs it: the sensor's frames go to the calibration's flow
// instead of the injector (nothing is injected while a person calibrates), on the pumping
// thread; the host's main thread (or the calibration window's) gives it the time and asks
// what to show.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "host/CalibrationFlow.h"
#include "tavik/ITouchQueueInteraction.h"

namespace tavik::host {

class CalibrationStage : public orvo::pc::tavik::ITouchQueueInteraction {
public:
    // `clock` gives the time in milliseconds (the session's).
    CalibrationStage(CalibrationFlowSettings settings, std::function<double()> clock);

    // Pumping thread: the frame goes to the flow, and the batch is emptied.
    void EnqueueTouchEvents(std::vector<orvo::pc::tavik::TouchEvent>& batch) override;
    bool DequeueTouchEvents(std::vector<orvo::pc::tavik::TouchEvent>& batch) override;

    // Any other thread.
    void Tick();
    void Cancel();
    CalibrationScreen Screen() const;
    CalibrationOutcome Outcome() const;
    std::optional<CalibrationFit> Fit() const;
    uint64_t Refusals() const;

private:
    mutable std::mutex lock;
    CalibrationFlow flow;
    std::function<double()> clock;
};

} // namespace tavik::host
