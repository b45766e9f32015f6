// The demo's view of the simulated system's touch injection: every InjectTouchInput call, with
// what the simulated user32 (which checks each frame as Windows does) answered.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "demo/Demo.h"

namespace tavik::demo {

class SimulatedSystemFrames : public SystemFrameRecord {
public:
    // Follows the calls from now on, through the machine's observer of InjectTouchInput.
    SimulatedSystemFrames();
    ~SimulatedSystemFrames() override;
    SimulatedSystemFrames(const SimulatedSystemFrames&) = delete;
    SimulatedSystemFrames& operator=(const SimulatedSystemFrames&) = delete;

    void Settle() override;
    std::vector<SystemFrame> Frames() override;
    std::vector<SystemFrame> NewFrames() override;

private:
    std::mutex lock;
    std::vector<SystemFrame> observed; // calls begun since the last NewFrames, results unknown
    uint64_t callsBefore = 0;
    uint64_t acceptedBefore = 0;
};

} // namespace tavik::demo
