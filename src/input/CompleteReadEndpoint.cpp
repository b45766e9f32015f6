// Frame assembly: decodes each completed report into the pump's batch and hands the batch to the
// consumer whenever the frame's announced number of records has arrived.
#include <algorithm>
#include <cstddef>

#include "tavik/TavikDeviceReader.h"

#include "input/TouchReport.h"
#include "model/Services.h"

namespace orvo::pc::tavik {

void TavikDeviceReader::CompleteReadEndpoint(ITouchQueueInteraction* consumer,
                                             std::vector<TouchEvent>& batch, int& expectedCount,
                                             tagReadBlock* block) {
    if (!deviceOpen.load())
        return;
    DWORD transferred = 0;
    if (!WinUsb_GetOverlappedResult(winUsbHandle, &block->overlapped, &transferred, FALSE))
        return;

    // Only what the transfer brought counts: a zero-length or short packet leaves the rest of
    // the buffer as the pump zeroed it, and zeros would decode as contacts at the origin.
    const size_t length = std::min<size_t>(transferred, report::reportSize);
    const uint8_t* bytes = block->buffer;
    if (const uint8_t count = report::ContactCount(bytes, length); count != 0) {
        // A frame that never finished is dropped, so that the batch never holds more than one
        // frame; the carried-over sample before it stays.
        if (receivedCount < expectedCount) {
            const size_t unfinished = std::min(batch.size(), static_cast<size_t>(receivedCount));
            batch.erase(batch.end() - static_cast<std::ptrdiff_t>(unfinished), batch.end());
        }
        expectedCount = count;
        receivedCount = 0;
    }
    size_t taken = 0;
    for (size_t index = 0; index < report::RecordsHeld(length); ++index) {
        if (receivedCount >= expectedCount)
            break;
        batch.push_back(report::DecodeRecord(report::Record(bytes, index), model::TimeStamp()));
        ++receivedCount;
        ++taken;
    }
    // A report that added nothing completes no frame: the last one went out already.
    if (taken == 0 || receivedCount != expectedCount)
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
