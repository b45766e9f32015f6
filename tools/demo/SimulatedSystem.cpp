/*
 * Gathers the touch frames injected into the simulated machine from two sources: an observer that
 * copies each call's contacts as it happens, and the machine's own call record, which also holds
 * the results. NewFrames drains the observer's copies and uses the machine's counters to decide
 * whether they suffice or the slower record must be read. Frames reads the whole record and drains
 * nothing.
 */
#include "demo/SimulatedSystem.h"

#include <utility>

#include <tavik_win32/sim/ThreadPool.h>
#include <tavik_win32/sim/User32.h>

namespace tavik::demo {

namespace {

// A null `records` gives a frame without contacts. Time, result and error keep SystemFrame's
// defaults, and NewFrames passes such frames on as they are when every call was accepted.
SystemFrame FrameOf(UINT32 count, const POINTER_TOUCH_INFO* records) {
    SystemFrame frame;
    for (UINT32 i = 0; records != nullptr && i < count; ++i)
        frame.contacts.push_back(host::SystemContact{
            records[i].pointerInfo.pointerId, records[i].pointerInfo.pointerFlags,
            records[i].pointerInfo.ptPixelLocation.x, records[i].pointerInfo.ptPixelLocation.y});
    return frame;
}

} // namespace

SimulatedSystemFrames::SimulatedSystemFrames() {
    const tavik::sim::TouchInjectionCounts counts = tavik::sim::TouchInjectionCounters();
    callsBefore = counts.injectCalls;
    acceptedBefore = counts.injectAccepted;
    // Runs under the machine's lock: it only copies the records.
    tavik::sim::SetInjectTouchInputObserver(
        [this](UINT32 count, const POINTER_TOUCH_INFO* records) {
            std::lock_guard<std::mutex> guard(lock);
            observed.push_back(FrameOf(count, records));
        });
}

SimulatedSystemFrames::~SimulatedSystemFrames() {
    // The observer captures `this`, so it has to be gone before the members are destroyed.
    tavik::sim::SetInjectTouchInputObserver(nullptr);
}

void SimulatedSystemFrames::Settle() {
    tavik::sim::WaitForThreadPoolIdle();
}

std::vector<SystemFrame> SimulatedSystemFrames::Frames() {
    std::vector<SystemFrame> frames;
    for (const tavik::sim::TouchInjectionCall& call : tavik::sim::TouchInjectionCalls()) {
        if (call.kind != tavik::sim::TouchInjectionCall::Kind::Inject)
            continue;
        SystemFrame frame =
            FrameOf(static_cast<UINT32>(call.contacts.size()), call.contacts.data());
        frame.timeMs = call.atMs;
        frame.accepted = call.result != FALSE;
        frame.error = call.error;
        frames.push_back(std::move(frame));
    }
    return frames;
}

std::vector<SystemFrame> SimulatedSystemFrames::NewFrames() {
    // Calls still on pool threads must finish first, or the copies and the counters would
    // disagree.
    Settle();
    std::vector<SystemFrame> frames;
    {
        std::lock_guard<std::mutex> guard(lock);
        frames.swap(observed);
    }
    const tavik::sim::TouchInjectionCounts counts = tavik::sim::TouchInjectionCounters();
    const uint64_t calls = counts.injectCalls - callsBefore;
    const uint64_t accepted = counts.injectAccepted - acceptedBefore;
    callsBefore = counts.injectCalls;
    acceptedBefore = counts.injectAccepted;
    // Usually every call was accepted. Otherwise the record tells which were, and only then is it
    // gone through.
    if (calls != frames.size() || accepted != calls) {
        std::vector<SystemFrame> all = Frames();
        // The new calls are the record's last ones: with 10 recorded and 3 new, frames 7 to 9 are
        // taken.
        const size_t first = all.size() >= calls ? all.size() - static_cast<size_t>(calls) : 0;
        frames.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(first)),
                      std::make_move_iterator(all.end()));
    }
    return frames;
}

} // namespace tavik::demo
