#include "host/ReaderCounts.h"

#include "tavik/TavikDeviceReader.h"

namespace tavik::host {

namespace {

void Add(std::string& text, uint64_t n, const char* one, const char* many) {
    if (n == 0)
        return;
    text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

ReaderCounts CountsOf(const orvo::pc::tavik::ITouchDeviceReader& reader) {
    ReaderCounts counts;
    const auto* library = dynamic_cast<const orvo::pc::tavik::TavikDeviceReader*>(&reader);
    if (library == nullptr)
        return counts;
    counts.known = true;
    // The totals first: an outcome never runs ahead of what it counts.
    counts.reportsRead = library->ReportsRead();
    counts.framesDelivered = library->FramesDelivered();
    counts.framesDroppedUnfinished = library->FramesDroppedUnfinished();
    counts.reportsWithoutFrame = library->ReportsWithoutFrame();
    counts.recordsCutShort = library->RecordsCutShort();
    counts.recordsWithRepeatedId = library->RecordsWithRepeatedId();
    counts.failedReads = library->FailedReads();
    counts.pipeResets = library->PipeResets();
    return counts;
}

std::string ReaderLosses(const ReaderCounts& counts) {
    std::string text;
    Add(text, counts.framesDroppedUnfinished, "frame the sensor never finished",
        "frames the sensor never finished");
    Add(text, counts.reportsWithoutFrame, "report without its frame's start",
        "reports without their frame's start");
    Add(text, counts.recordsCutShort, "record cut short by its transfer",
        "records cut short by their transfers");
    return text;
}

std::string ReaderNotes(const ReaderCounts& counts) {
    std::string text;
    Add(text, counts.failedReads, "failed read", "failed reads");
    Add(text, counts.pipeResets, "pipe reset", "pipe resets");
    Add(text, counts.recordsWithRepeatedId, "record whose id came twice in its frame",
        "records whose ids came twice in their frames");
    return text;
}

} // namespace tavik::host
