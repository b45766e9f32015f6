// A recording for a bug report: every report the reader read, as it read it, streamed to disk
// as the session goes, as a gesture file that the demo plays back.
//
// The reports come from the reader's report observer (TavikDeviceReader::SetReportObserver), on
// the pumping thread, before they are decoded: reports that formed no frame (a frame the sensor
// never finished, a further report whose start was lost, a short or zero-length packet) are in
// it too, which is the evidence a framing fault leaves. Each one becomes a line, timed by the
// host's clock when it was read, in a buffer; the host's main thread writes the buffer to the
// file at every tick, so every line is on the disk within a tick, and a recording cut by a kill
// plays up to its last complete line (a cut one is left out: the first line says it is a
// recording). The pumping thread never waits for the disk and, once the buffers have grown to
// a second's worth, allocates nothing.
//
// The file is written in place, under its own name from the start (OutputFile::OpenInPlace):
// it is evidence, kept whatever the session's outcome, so it may only be a new file unless the
// user lets it replace one. A part reaches at most the size of the longest gesture file that may
// be read; the recording then goes on in a second file beside it (rec.txt, rec.2.txt, ...),
// each with the header, so that each one plays.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/Gesture.h"
#include "host/OutputFile.h"

namespace tavik::host {

// A gesture file's part of a recording holds at most this many bytes.
inline constexpr size_t defaultRecordingPartBytes = size_t{64} << 20;
// What the buffer holds at most while the main thread does not write it (a stall): the
// reports beyond are counted, not recorded.
inline constexpr size_t maxRecordingBufferBytes = size_t{16} << 20;

// The name of part `part` (1-based) of a recording at `path`: "rec.txt", "rec.2.txt", ...
std::string RecordingPartPath(const std::string& path, size_t part);

class ReportRecording {
public:
    explicit ReportRecording(size_t partBytes = defaultRecordingPartBytes);
    ~ReportRecording();
    ReportRecording(const ReportRecording&) = delete;
    ReportRecording& operator=(const ReportRecording&) = delete;

    // Makes the first part at `path` before the run (refused when anything is there, unless
    // `replace`), one line in `error` otherwise.
    bool Open(const std::string& path, bool replace, std::string& error);
    bool IsOpen() const { return !path.empty(); }
    // The header's lines (without the mark and the line format, which the recording adds), and
    // the clock that times the reports (the forwarder's). Reports before Start are not recorded.
    void Start(const std::vector<std::string>& header, std::function<double()> clock);

    // The reader's report observer: `context` is the recording. On the pumping thread.
    static void Observe(void* context, const uint8_t* report, size_t length);
    void Add(const uint8_t* report, size_t length);

    // The host's main thread, every tick: writes what came since. False (with the reason) once
    // writing failed; the recording then stops and counts what it could not keep.
    bool Drain(std::string& error);
    // The last Drain, and the files completed on the disk.
    bool Close(std::string& error);

    // Reports recorded (in the files, or on their way there), and those that were not.
    uint64_t Recorded() const;
    uint64_t Unrecorded() const;
    // The parts written so far.
    std::vector<std::string> Paths() const;

private:
    bool NextPart(std::string& error);
    bool WriteLines(const std::string& lines, std::string& error);

    const size_t partBytes;
    std::string path;
    bool replace = false;
    bool createdNew = false;
    std::unique_ptr<OutputFile> file;
    size_t parts = 0;
    size_t partWritten = 0;
    std::atomic<bool> failed{false}; // writing failed: nothing more is recorded

    mutable std::mutex lock; // guards what the pumping thread touches
    std::vector<std::string> header;
    std::function<double()> clock;
    bool started = false;
    double previousMs = 0.0;
    std::string pending;
    uint64_t recorded = 0;
    uint64_t unrecorded = 0;
    std::string draining; // the main thread's, swapped with pending
};

} // namespace tavik::host
