// Small helpers of the Windows test programs: paths of modules and folders, and running a
// program of their own to its end.
#pragma once

#include <string>

#include <windows.h>

namespace tavik::smoke {

inline std::wstring Directory(const std::wstring& file) {
    return file.substr(0, file.find_last_of(L"\\/"));
}

// The file of a loaded module (null: the program); empty when it is not loaded.
inline std::wstring ModulePath(HMODULE module) {
    wchar_t path[MAX_PATH] = {};
    if (GetModuleFileNameW(module, path, MAX_PATH) == 0)
        return L"";
    return path;
}

inline std::wstring ModuleDirectory(const wchar_t* name) {
    const HMODULE module = GetModuleHandleW(name);
    return module != nullptr ? Directory(ModulePath(module)) : L"";
}

// Paths compare as the file system does: without regard to case.
inline bool SamePath(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// Runs `program` with `arguments` and waits up to 30 s: true, with its exit status, when it
// ended by itself.
inline bool RunToEnd(const std::wstring& program, const std::wstring& arguments, DWORD& status) {
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process))
        return false;
    const bool ended = WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(process.hProcess, &status);
    if (!ended)
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return ended;
}

} // namespace tavik::smoke
