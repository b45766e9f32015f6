// A consumer that keeps a copy of every batch it receives, and may change the lent vector the
// way a host could.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "tavik/ITouchQueueInteraction.h"

namespace tavik::test {

using orvo::pc::tavik::TouchEvent;

class RecordingConsumer : public orvo::pc::tavik::ITouchQueueInteraction {
public:
    void EnqueueTouchEvents(std::vector<TouchEvent>& batch) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            batches.push_back(batch);
        }
        if (onBatch)
            onBatch(batch);
    }
    bool DequeueTouchEvents(std::vector<TouchEvent>&) override { return false; }

    std::vector<std::vector<TouchEvent>> Batches() const {
        std::lock_guard<std::mutex> guard(lock);
        return batches;
    }

    // Runs on the pumping thread after the batch was recorded.
    std::function<void(std::vector<TouchEvent>&)> onBatch;

private:
    mutable std::mutex lock;
    std::vector<std::vector<TouchEvent>> batches;
};

inline bool SameSample(const TouchEvent& a, const TouchEvent& b) {
    return a.id == b.id && a.touching == b.touching && a.timestamp == b.timestamp && a.x == b.x &&
           a.y == b.y && a.width == b.width && a.height == b.height && a.pressure == b.pressure &&
           a.rawWidth == b.rawWidth && a.rawHeight == b.rawHeight && a.rawPressure == b.rawPressure;
}

} // namespace tavik::test
