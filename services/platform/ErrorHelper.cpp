/*
 * Turns a system error code into readable text in two steps: a platform lookup, then a fallback.
 * The lookup is compiled in one of two forms, a query to Windows or a linear search of a constant
 * table, and both report "no text" as an empty string. The public method tests for that empty
 * string alone, so a new lookup must keep to it. Calls share no mutable state.
 */
#include "orvo/pc/platform/ErrorHelper.h"

#include <tavik_win32.h>

namespace orvo::pc::platform {

namespace {

// The code is unsigned, so an HRESULT-like 0x80004005 reads as 2147500037, not as a negative
// number.
std::wstring UnknownError(uint32_t code) {
    return L"Unknown system error " + std::to_wstring(code);
}

#if defined(_WIN32)

std::wstring SystemText(uint32_t code) {
    LPWSTR text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
    // argument, hence the cast of &text. IGNORE_INSERTS leaves placeholders such as %1 as they
    // are, since no arguments are passed for them.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::wstring result;
    // A length of zero means the call failed; the result then stays empty and the caller falls
    // back.
    if (length != 0 && text != nullptr)
        result.assign(text, length);
    // The buffer belongs to this function and is freed only after its text was copied.
    if (text != nullptr)
        LocalFree(text);
    // "Access is denied.\r\n" shrinks from 19 characters to 17, keeping its full stop. The empty
    // test comes first because back() on an empty string is undefined.
    while (!result.empty() &&
           (result.back() == L'\n' || result.back() == L'\r' || result.back() == L' '))
        result.pop_back();
    return result;
}

#else

struct ErrorText {
    uint32_t code;
    const wchar_t* text;
};

// Every code that the library, its services or the simulated machine can meet.
constexpr ErrorText errorTexts[] = {
    {ERROR_SUCCESS, L"The operation completed successfully."},
    {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, L"The system cannot find the path specified."},
    {ERROR_ACCESS_DENIED, L"Access is denied."},
    {ERROR_INVALID_HANDLE, L"The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY,
     L"Not enough memory resources are available to process this command."},
    {ERROR_BAD_FORMAT, L"An attempt was made to load a program with an incorrect format."},
    {ERROR_OUTOFMEMORY, L"Not enough memory resources are available to complete this operation."},
    {ERROR_NOT_READY, L"The device is not ready."},
    {ERROR_BAD_COMMAND, L"The device does not recognize the command."},
    {ERROR_BAD_LENGTH, L"The program issued a command but the command length is incorrect."},
    {ERROR_GEN_FAILURE, L"A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, L"The process cannot access the file because it is being used by "
                              L"another process."},
    {ERROR_NOT_SUPPORTED, L"The request is not supported."},
    {ERROR_INVALID_PARAMETER, L"The parameter is incorrect."},
    {ERROR_SEM_TIMEOUT, L"The semaphore timeout period has expired."},
    {ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, L"The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, L"The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, L"The specified procedure could not be found."},
    {ERROR_BUSY, L"The requested resource is in use."},
    {ERROR_NO_MORE_ITEMS, L"No more data is available."},
    {ERROR_NO_SUCH_DEVICE, L"A device which does not exist was specified."},
    {ERROR_OPERATION_ABORTED, L"The I/O operation has been aborted because of either a thread "
                              L"exit or an application request."},
    {ERROR_IO_INCOMPLETE, L"Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, L"Overlapped I/O operation is in progress."},
    {ERROR_INVALID_FLAGS, L"Invalid flags."},
    {ERROR_DEVICE_NOT_CONNECTED, L"The device is not connected."},
    {ERROR_NOT_FOUND, L"Element not found."},
    {ERROR_TIMEOUT, L"This operation returned because the timeout period expired."},
    {ERROR_DEVICE_REMOVED, L"The device has been removed."},
    {ERROR_INVALID_USER_BUFFER, L"The supplied user buffer is not valid for the requested "
                                L"operation."},
};

// The first matching row wins, so the order of the rows matters only if a code appears twice.
std::wstring SystemText(uint32_t code) {
    for (const ErrorText& entry : errorTexts)
        if (entry.code == code)
            return entry.text;
    return std::wstring();
}

#endif

} // namespace

// Code 0 is looked up like any other, not treated as a missing error.
std::wstring ErrorHelper::FormatSystemError(uint32_t code) {
    std::wstring text = SystemText(code);
    return text.empty() ? UnknownError(code) : text;
}

} // namespace orvo::pc::platform
