#include "demo/SimulatedSystem.h"

#include <tavik_win32/sim/ThreadPool.h>
#include <tavik_win32/sim/User32.h>

namespace tavik::demo {

void SimulatedSystemFrames::Settle() {
    tavik::sim::WaitForThreadPoolIdle();
}

std::vector<SystemFrame> SimulatedSystemFrames::Frames() {
    std::vector<SystemFrame> frames;
    for (const tavik::sim::TouchInjectionCall& call : tavik::sim::TouchInjectionCalls()) {
        if (call.kind != tavik::sim::TouchInjectionCall::Kind::Inject)
            continue;
        SystemFrame frame;
        frame.timeMs = call.atMs;
        frame.accepted = call.result != FALSE;
        frame.error = call.error;
        for (const POINTER_TOUCH_INFO& record : call.contacts)
            frame.contacts.push_back(host::SystemContact{
                record.pointerInfo.pointerId, record.pointerInfo.pointerFlags,
                record.pointerInfo.ptPixelLocation.x, record.pointerInfo.ptPixelLocation.y});
        frames.push_back(std::move(frame));
    }
    return frames;
}

} // namespace tavik::demo
