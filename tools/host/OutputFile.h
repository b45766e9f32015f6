// A file the host programs write (a picture, a gesture, a recording), replaced in one step.
//
// The text goes to a new temporary file beside the target, made so that it cannot be an existing
// file or link, and is renamed over the target once complete. A symbolic link at the target is
// replaced, never followed: a link planted there cannot make the program truncate what it
// points to, and a run that fails halfway leaves the old file as it was. Opening the temporary
// file early checks, before any work, that the folder exists and may be written.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace tavik::host {

class OutputFile {
public:
    // Makes the temporary file. False, with the reason the system gave in `error`, when it
    // cannot be made.
    bool Open(const std::string& path, std::string& error);
    // Writes `text` to the temporary file and renames it over the target. False (and the target
    // untouched) with the system's reason in `error` when any step fails.
    bool Commit(const std::string& text, std::string& error);
    // Removes the temporary file if Commit did not happen.
    ~OutputFile();

    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool IsOpen() const { return file != nullptr; }
    const std::string& Path() const { return target; }

private:
    void Discard();

    std::string target;
    std::string temporary;
    std::FILE* file = nullptr;
};

// The reason the system gave for the last failed call of the C library (errno).
std::string SystemReason();

} // namespace tavik::host
