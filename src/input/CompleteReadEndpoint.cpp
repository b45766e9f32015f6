// Frame assembly: decodes each completed report into the pump's batch and hands the batch to the
// consumer whenever the frame's announced number of records has arrived, keeping the counts a
// host reads. Only the pumping thread runs it.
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
    reportsRead.Add();
    if (reportObserver != nullptr)
        reportObserver(reportObserverContext, bytes, length);

    const uint8_t count = report::ContactCount(bytes, length);
    const bool frameWasOpen = receivedCount < expectedCount;
    if (count != 0) {
        // A frame that never finished is dropped, so that the batch never holds more than one
        // frame; the carried-over sample before it stays.
        if (frameWasOpen) {
            const size_t unfinished = std::min(batch.size(), static_cast<size_t>(receivedCount));
            batch.erase(batch.end() - static_cast<std::ptrdiff_t>(unfinished), batch.end());
            framesDroppedUnfinished.Add();
        }
        expectedCount = count;
        receivedCount = 0;
        std::fill(std::begin(frameIds), std::end(frameIds), uint64_t{0});
    }
    const size_t held = report::RecordsHeld(length);
    size_t taken = 0;
    for (; taken < held && receivedCount < expectedCount; ++taken) {
        const uint8_t* record = report::Record(bytes, taken);
        const uint8_t id = record[report::idOffset];
        uint64_t& word = frameIds[id >> 6];
        const uint64_t bit = uint64_t{1} << (id & 63);
        if ((word & bit) != 0)
            recordsWithRepeatedId.Add();
        word |= bit;
        batch.push_back(report::DecodeRecord(record, model::TimeStamp()));
        ++receivedCount;
    }
    if (receivedCount < expectedCount && report::RecordCut(length, taken))
        recordsCutShort.Add();
    // A report that added nothing completes no frame: the last one went out already.
    if (taken == 0) {
        if (count == 0 && !frameWasOpen && held != 0)
            reportsWithoutFrame.Add();
        return;
    }
    if (receivedCount != expectedCount)
        return;

    framesDelivered.Add();
    consumer->EnqueueTouchEvents(batch);

    // The last sample opens the next batch; clear() keeps the storage for the next frame.
    if (batch.empty())
        return;
    const TouchEvent carried = batch.back();
    batch.clear();
    batch.push_back(carried);
}

} // namespace orvo::pc::tavik
