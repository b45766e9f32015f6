#include "host/OutputFile.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace tavik::host {

namespace {

// O_EXCL: the temporary name must be new, so neither a file nor a link already there is used.
int CreateNew(const std::string& path) {
#if defined(_WIN32)
    return _open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    return open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
#endif
}

std::FILE* StreamOf(int descriptor) {
#if defined(_WIN32)
    return _fdopen(descriptor, "wb");
#else
    return fdopen(descriptor, "wb");
#endif
}

void CloseDescriptor(int descriptor) {
#if defined(_WIN32)
    _close(descriptor);
#else
    close(descriptor);
#endif
}

} // namespace

std::string SystemReason() {
    return std::generic_category().message(errno);
}

bool OutputFile::Open(const std::string& path, std::string& error) {
    Discard();
    target = path;
    std::random_device entropy;
    std::mt19937_64 names(
        entropy() ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 16; ++attempt) {
        temporary = path + ".tmp" + std::to_string(names() % 1000000000u);
        const int descriptor = CreateNew(temporary);
        if (descriptor < 0) {
            if (errno == EEXIST)
                continue;
            error = "cannot write " + path + ": " + SystemReason();
            temporary.clear();
            return false;
        }
        file = StreamOf(descriptor);
        if (file == nullptr) {
            error = "cannot write " + path + ": " + SystemReason();
            CloseDescriptor(descriptor);
            Discard();
            return false;
        }
        return true;
    }
    error = "cannot write " + path + ": no free temporary name beside it";
    temporary.clear();
    return false;
}

bool OutputFile::Commit(const std::string& text, std::string& error) {
    if (file == nullptr) {
        error = "cannot write " + target + ": not open";
        return false;
    }
    const bool written =
        std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
    const std::string writeReason = written ? "" : SystemReason();
    const bool closed = std::fclose(file) == 0;
    file = nullptr;
    if (!written || !closed) {
        error = "cannot write " + target + ": " + (written ? SystemReason() : writeReason);
        Discard();
        return false;
    }
    std::error_code renamed;
    std::filesystem::rename(temporary, target, renamed);
    if (renamed) {
        error = "cannot write " + target + ": " + renamed.message();
        Discard();
        return false;
    }
    temporary.clear();
    return true;
}

void OutputFile::Discard() {
    if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
    }
    if (!temporary.empty()) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        temporary.clear();
    }
}

OutputFile::~OutputFile() {
    Discard();
}

} // namespace tavik::host
