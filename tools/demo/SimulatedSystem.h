// The demo's view of the simulated system's touch injection: every InjectTouchInput call, with
// what the simulated user32 (which checks each frame as Windows does) answered.
#pragma once

#include "demo/Demo.h"

namespace tavik::demo {

class SimulatedSystemFrames : public SystemFrameRecord {
public:
    void Settle() override;
    std::vector<SystemFrame> Frames() override;
};

} // namespace tavik::demo
