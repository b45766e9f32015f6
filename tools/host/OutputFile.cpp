// Output files of the host programs: the target checked first, the text written beside it and
// renamed into place. POSIX and Windows differ only in how a target is examined and how a
// descriptor is made.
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
#include <tavik_win32.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tavik::host {

namespace {

// Tries at a temporary name before giving up: each one is random, so a clash is a planted file.
constexpr int temporaryNameAttempts = 16;

#if defined(_WIN32)

// Windows' own device namespace: \\.\ and \\?\ paths name devices and pipes, which opening would
// already disturb (a pipe counts a client that connects).
bool IsDeviceNamespace(const std::string& path) {
    return path.size() >= 4 && (path[0] == '\\' || path[0] == '/') &&
           (path[1] == '\\' || path[1] == '/') && (path[2] == '.' || path[2] == '?') &&
           (path[3] == '\\' || path[3] == '/');
}

std::string KindProblem(const std::string& path) {
    if (IsDeviceNamespace(path))
        return "it is in the device namespace, not a regular file";
    // No access asked for: only what the path is. A reserved name (NUL, CON, COM1, ...) opens
    // as the device it is.
    HANDLE handle = CreateFileA(
        path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return ""; // absent: making the temporary file tells whether the folder is there
        return "it cannot be examined (system error " + std::to_string(code) + ")";
    }
    std::string problem;
    const DWORD type = GetFileType(handle);
    BY_HANDLE_FILE_INFORMATION information{};
    if (type == FILE_TYPE_CHAR)
        problem = "it is a device, not a regular file";
    else if (type == FILE_TYPE_PIPE)
        problem = "it is a pipe, not a regular file";
    else if (type != FILE_TYPE_DISK)
        problem = "it is not a regular file";
    else if (GetFileInformationByHandle(handle, &information) == FALSE)
        problem = "it cannot be examined (system error " + std::to_string(GetLastError()) + ")";
    else if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        problem = "it is a symbolic link or junction; give the path of the file itself";
    else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        problem = "it is a folder";
    else if ((information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
        problem = "it is read-only";
    CloseHandle(handle);
    return problem;
}

int CreateNew(const std::string& path) {
    return _open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
}

// A regular file of the user's, examined just before, emptied to be written anew.
int OpenToReplace(const std::string& path) {
    return _open(path.c_str(), _O_WRONLY | _O_TRUNC | _O_BINARY);
}

std::FILE* StreamOf(int descriptor) {
    return _fdopen(descriptor, "wb");
}

void CloseDescriptor(int descriptor) {
    _close(descriptor);
}

// A replaced file's permissions are the file system's and the folder's on Windows.
void TakePermissions(int, const std::string&) {}

bool ToDisk(std::FILE* file) {
    return _commit(_fileno(file)) == 0;
}

#else

std::string KindProblem(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        return errno == ENOENT ? "" : SystemReason(); // absent: the temporary file shows the rest
    if (S_ISLNK(status.st_mode))
        return "it is a symbolic link; give the path of the file itself";
    if (S_ISDIR(status.st_mode))
        return "it is a folder";
    if (S_ISFIFO(status.st_mode))
        return "it is a FIFO (a named pipe), not a regular file";
    if (S_ISSOCK(status.st_mode))
        return "it is a socket, not a regular file";
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        return "it is a device, not a regular file";
    if (!S_ISREG(status.st_mode))
        return "it is not a regular file";
    // No write bit at all: read-only for everyone, root included, whom access() lets through.
    if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return "it is read-only";
    if (access(path.c_str(), W_OK) != 0)
        return "it may not be written: " + SystemReason();
    return "";
}

int CreateNew(const std::string& path) {
    return open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
}

// A regular file of the user's, examined just before, emptied to be written anew; whatever has
// taken its place meanwhile (a link, a FIFO, a device) is not opened as one, or not emptied.
int OpenToReplace(const std::string& path) {
    const int descriptor = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
        ftruncate(descriptor, 0) != 0) {
        const int reason = S_ISREG(status.st_mode) ? errno : EINVAL;
        close(descriptor);
        errno = reason;
        return -1;
    }
    return descriptor;
}

std::FILE* StreamOf(int descriptor) {
    return fdopen(descriptor, "wb");
}

void CloseDescriptor(int descriptor) {
    close(descriptor);
}

// The new file gets the permission bits of the one it replaces: a private file stays private.
void TakePermissions(int descriptor, const std::string& target) {
    struct stat status {};
    if (stat(target.c_str(), &status) == 0 && S_ISREG(status.st_mode))
        fchmod(descriptor, status.st_mode & 0777);
}

bool ToDisk(std::FILE* file) {
    return fsync(fileno(file)) == 0;
}

#endif

} // namespace

std::string SystemReason() {
    return std::generic_category().message(errno);
}

std::string OutputTargetProblem(const std::string& path) {
    if (path.empty())
        return "no file name";
    return KindProblem(path);
}

bool OutputFile::Fail(const std::string& reason, std::string& error) {
    error = "cannot write " + target + ": " + reason;
    Discard();
    return false;
}

bool OutputFile::Open(const std::string& path, std::string& error) {
    Discard();
    target = path;
    const std::string problem = OutputTargetProblem(path);
    if (!problem.empty())
        return Fail(problem, error);
    std::random_device entropy;
    std::mt19937_64 names(
        entropy() ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
        const std::string name = path + ".tmp" + std::to_string(names() % 1000000000u);
        const int descriptor = CreateNew(name);
        if (descriptor < 0) {
            if (errno == EEXIST)
                continue;
            return Fail(SystemReason(), error);
        }
        temporary = name;
        TakePermissions(descriptor, path);
        return Adopt(descriptor, error);
    }
    return Fail("no free temporary name beside it", error);
}

bool OutputFile::OpenInPlace(const std::string& path, bool replace, std::string& error) {
    Discard();
    target = path;
    const std::string problem = OutputTargetProblem(path);
    if (!problem.empty())
        return Fail(problem, error);
    std::error_code ignored;
    const bool exists = std::filesystem::symlink_status(path, ignored).type() !=
                        std::filesystem::file_type::not_found;
    if (exists && !replace)
        return Fail("it exists (it is written as the run goes, so it never replaces a file "
                    "unless asked to)",
                    error);
    const int descriptor = exists ? OpenToReplace(path) : CreateNew(path);
    if (descriptor < 0)
        return Fail(SystemReason(), error);
    return Adopt(descriptor, error);
}

bool OutputFile::Adopt(int descriptor, std::string& error) {
    file = StreamOf(descriptor);
    if (file != nullptr)
        return true;
    const std::string reason = SystemReason();
    CloseDescriptor(descriptor);
    return Fail(reason, error);
}

bool OutputFile::Write(std::string_view text, std::string& error) {
    if (file == nullptr)
        return Fail("not open", error);
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size())
        return Fail(SystemReason(), error);
    return true;
}

bool OutputFile::Flush(std::string& error) {
    if (file == nullptr)
        return Fail("not open", error);
    if (std::fflush(file) != 0)
        return Fail(SystemReason(), error);
    return true;
}

bool OutputFile::Commit(std::string_view text, std::string& error) {
    return Write(text, error) && Commit(error);
}

bool OutputFile::Commit(std::string& error) {
    if (file == nullptr)
        return Fail("not open", error);
    // On the disk before the rename: a crash then leaves the old file or the whole new one.
    const bool written = std::fflush(file) == 0 && ToDisk(file);
    const std::string writeReason = written ? "" : SystemReason();
    const bool closed = std::fclose(file) == 0;
    file = nullptr;
    if (!written || !closed)
        return Fail(written ? SystemReason() : writeReason, error);
    if (temporary.empty())
        return true; // written in place: complete now
    // What was there at the start may have been replaced by something else since.
    const std::string problem = OutputTargetProblem(target);
    if (!problem.empty())
        return Fail(problem, error);
    std::error_code renamed;
    std::filesystem::rename(temporary, target, renamed);
    if (renamed)
        return Fail(renamed.message(), error);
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
