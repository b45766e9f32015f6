#include "host/Recording.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "host/Gesture.h"
#include "host/Text.h"

namespace tavik::host {

namespace {

// A second of reports at the fastest rate of a USB interrupt endpoint, each line at most about
// 200 bytes: the buffers' size once they have grown.
constexpr size_t bufferBytes = 8000 * 200;

std::string HeaderText(const std::vector<std::string>& lines, size_t part,
                       const std::string& firstPath) {
    std::string text = std::string(recordingMark) +
                       (part == 1 ? ": every report the reader read, as it read it"
                                  : ", part " + std::to_string(part) + ", going on from " +
                                        Printable(firstPath)) +
                       "\n";
    for (const std::string& line : lines)
        text += "# " + Printable(line) + "\n";
    text += "# each line: +DELAY_MS since the previous report, then the report in hex as it "
            "came ('" +
            std::string(emptyReportWord) + "': a zero-length one)\n";
    return text;
}

} // namespace

std::string RecordingPartPath(const std::string& path, size_t part) {
    if (part <= 1)
        return path;
    // Before the extension of the file's name, if it has one: rec.txt, rec.2.txt.
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.rfind('.');
    const bool extension = dot != std::string::npos &&
                           (slash == std::string::npos || dot > slash + 1);
    const std::string number = "." + std::to_string(part);
    return extension ? path.substr(0, dot) + number + path.substr(dot) : path + number;
}

ReportRecording::ReportRecording(size_t maxPartBytes) : partBytes(maxPartBytes) {}

ReportRecording::~ReportRecording() = default;

bool ReportRecording::Open(const std::string& at, bool replaceExisting, std::string& error) {
    std::error_code ignored;
    createdNew = std::filesystem::symlink_status(at, ignored).type() ==
                 std::filesystem::file_type::not_found;
    auto first = std::make_unique<OutputFile>();
    if (!first->OpenInPlace(at, replaceExisting, error))
        return false;
    path = at;
    replace = replaceExisting;
    file = std::move(first);
    parts = 1;
    partWritten = 0;
    pending.reserve(bufferBytes);
    draining.reserve(bufferBytes);
    return true;
}

void ReportRecording::Start(const std::vector<std::string>& lines,
                            std::function<double()> timeSource) {
    if (!IsOpen())
        return;
    // The header goes to the disk with the first Drain, as every line does.
    std::lock_guard<std::mutex> guard(lock);
    header = lines;
    clock = std::move(timeSource);
    started = true;
    pending += HeaderText(header, 1, path);
}

void ReportRecording::Observe(void* context, const uint8_t* report, size_t length) {
    static_cast<ReportRecording*>(context)->Add(report, length);
}

void ReportRecording::Add(const uint8_t* report, size_t length) {
    std::lock_guard<std::mutex> guard(lock);
    if (!started)
        return;
    if (failed || pending.size() >= maxRecordingBufferBytes) {
        ++unrecorded;
        return;
    }
    const double nowMs = clock();
    const double delay = recorded == 0 ? 0.0 : std::min(nowMs - previousMs, maxReportDelayMs);
    AppendReportLine(pending, std::max(delay, 0.0), report, length);
    previousMs = nowMs;
    ++recorded;
}

bool ReportRecording::NextPart(std::string& error) {
    std::string done;
    if (!file->Commit(done)) {
        error = done;
        return false;
    }
    auto next = std::make_unique<OutputFile>();
    const std::string nextPath = RecordingPartPath(path, parts + 1);
    if (!next->OpenInPlace(nextPath, replace, error))
        return false;
    file = std::move(next);
    ++parts;
    const std::string text = HeaderText(header, parts, path);
    partWritten = text.size();
    return file->Write(text, error);
}

bool ReportRecording::WriteLines(const std::string& lines, std::string& error) {
    size_t from = 0;
    while (from < lines.size()) {
        // Whole lines that fit in this part; a part holds at least one.
        size_t to = lines.size();
        if (partWritten + (to - from) > partBytes) {
            const size_t room = partBytes > partWritten ? partBytes - partWritten : 0;
            const size_t cut = lines.rfind('\n', from + room == 0 ? 0 : from + room - 1);
            to = cut != std::string::npos && cut >= from ? cut + 1 : from;
            if (to == from) {
                if (!NextPart(error))
                    return false;
                const size_t end = lines.find('\n', from);
                to = end == std::string::npos ? lines.size() : end + 1;
            }
        }
        if (!file->Write(std::string_view(lines).substr(from, to - from), error))
            return false;
        partWritten += to - from;
        from = to;
    }
    return file->Flush(error);
}

bool ReportRecording::Drain(std::string& error) {
    if (!IsOpen() || failed || !file->IsOpen())
        return !failed;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (pending.empty())
            return true;
        draining.swap(pending);
    }
    const bool written = WriteLines(draining, error);
    draining.clear();
    if (!written)
        failed.store(true);
    return written;
}

bool ReportRecording::Close(std::string& error) {
    if (!IsOpen())
        return true;
    bool began = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        began = started;
    }
    if (!began) {
        // The session never got to record: the file made for it goes again (one replaced was
        // emptied at the user's word).
        std::string ignored;
        file->Commit(ignored);
        if (createdNew) {
            std::error_code gone;
            std::filesystem::remove(path, gone);
        }
        path.clear();
        return true;
    }
    const bool drained = Drain(error);
    std::string closing;
    const bool closed = file->IsOpen() ? file->Commit(closing) : true;
    if (drained && !closed)
        error = closing;
    return drained && closed && !failed;
}

uint64_t ReportRecording::Recorded() const {
    std::lock_guard<std::mutex> guard(lock);
    return recorded;
}

uint64_t ReportRecording::Unrecorded() const {
    std::lock_guard<std::mutex> guard(lock);
    return unrecorded;
}

std::vector<std::string> ReportRecording::Paths() const {
    std::vector<std::string> list;
    for (size_t part = 1; part <= parts; ++part)
        list.push_back(RecordingPartPath(path, part));
    return list;
}

} // namespace tavik::host
