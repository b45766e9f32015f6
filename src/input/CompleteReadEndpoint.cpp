// Frame assembly: decodes each completed report into the pump's batch and hands the batch to the
// consumer whenever the frame's announced number of records has arrived.
#include <atomic>

#include "tavik/TavikDeviceReader.h"

#include "input/TouchReport.h"
#include "model/Services.h"

namespace orvo::pc::tavik {

namespace {

// Records decoded since the last frame-start report: one count for the whole process, kept from
// one pump run to the next. Atomic so that two pumping readers are not undefined behaviour; their
// frames still share the count.
std::atomic<int> receivedCount{0};

} // namespace

void TavikDeviceReader::CompleteReadEndpoint(ITouchQueueInteraction* consumer,
                                             std::vector<TouchEvent>& batch, int& expectedCount,
                                             tagReadBlock* block) {
    if (!deviceOpen.load())
        return;
    DWORD transferred = 0;
    // The transferred length is not needed: the pump zeroes the block before every read, so the
    // bytes of a short report that never came read as 0.
    if (!WinUsb_GetOverlappedResult(winUsbHandle, &block->overlapped, &transferred, FALSE))
        return;

    const uint8_t* bytes = block->buffer;
    if (const uint8_t count = report::ContactCount(bytes); count != 0) {
        expectedCount = count;
        receivedCount.store(0, std::memory_order_relaxed);
    }
    for (size_t index = 0; index < report::recordsPerReport; ++index) {
        const int received = receivedCount.load(std::memory_order_relaxed);
        if (received >= expectedCount)
            break;
        batch.push_back(report::DecodeRecord(report::Record(bytes, index), model::TimeStamp()));
        receivedCount.store(received + 1, std::memory_order_relaxed);
    }
    if (receivedCount.load(std::memory_order_relaxed) != expectedCount)
        return;

    consumer->EnqueueTouchEvents(batch);

    // The last sample opens the next batch; clear() keeps the storage for the next frame.
    if (batch.empty())
        return;
    const TouchEvent carried = batch.back();
    batch.clear();
    batch.push_back(carried);
}

} // namespace orvo::pc::tavik
