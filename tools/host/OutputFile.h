// A file the host programs write (a picture, a gesture, a recording, the settings), replaced in
// one step, and only where that harms nothing.
//
// The target must be absent or a regular file that the user may write: a device, a FIFO, a
// socket, a folder, a symbolic link or a read-only file is refused when the file is opened,
// before any work, with the reason in one line. A link is refused rather than followed (a link
// planted in a shared folder must not steer the write elsewhere) or replaced (it is the user's).
// The text goes to a new temporary file beside the target, made so that it cannot be an existing
// file or link, and is renamed over the target once complete; a run that fails, or never
// commits, leaves the old file as it was. A replaced file keeps its permission bits.
//
// A file that must survive the program (a recording, evidence for a bug report, kept by a kill
// as far as it got) is written in place instead (OpenInPlace): under its own name from the
// start, so that it may only be a new file, or, when the user says so, a regular file of theirs
// that it replaces; Commit then only completes it, and one never committed stays.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tavik::host {

// Empty when OutputFile may write `path`: nothing is there (whether its folder may be written
// shows when the temporary file is made), or a regular file the user may write. Otherwise why
// not, as the end of "cannot write PATH: ...".
std::string OutputTargetProblem(const std::string& path);

class OutputFile {
public:
    // Checks the target and makes the temporary file. False, with "cannot write PATH: REASON" in
    // `error`, when the target may not be replaced or the temporary file cannot be made.
    bool Open(const std::string& path, std::string& error);
    // Checks the target and makes it, in place: false with "cannot write PATH: REASON" when
    // anything is there and `replace` is false, or when it may not be replaced.
    bool OpenInPlace(const std::string& path, bool replace, std::string& error);
    // Appends to the temporary file, for a file written as the run goes.
    bool Write(std::string_view text, std::string& error);
    // Hands what was written so far to the system: a program killed later leaves it in the
    // temporary file.
    bool Flush(std::string& error);
    // Completes the temporary file and renames it over the target, which is checked once more.
    // False (and the target untouched) with the reason in `error` when any step fails.
    bool Commit(std::string& error);
    // Write, then Commit.
    bool Commit(std::string_view text, std::string& error);
    // Removes the temporary file if Commit did not happen (a file written in place stays).
    ~OutputFile();

    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool IsOpen() const { return file != nullptr; }
    const std::string& Path() const { return target; }
    // Where the text is until Commit; empty when not open.
    const std::string& TemporaryPath() const { return temporary; }

private:
    bool Fail(const std::string& reason, std::string& error);
    // The file's stream on `descriptor` (closed when it cannot be had).
    bool Adopt(int descriptor, std::string& error);
    void Discard();

    std::string target;
    std::string temporary; // empty when written in place
    std::FILE* file = nullptr;
};

// The reason the system gave for the last failed call of the C library (errno).
std::string SystemReason();

} // namespace tavik::host
