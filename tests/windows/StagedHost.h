// The library with its services, and the load host (loadhost/), copied into two fresh folders of
// their own under the temporary directory, as a host's installation would have them; removed
// again at the end.
#pragma once

#include <string>

#include <tavik_win32.h>

#include "Paths.h"

namespace tavik::smoke {

class StagedHost {
public:
    // `purpose` tells the folders of one use from another's; the host is copied as `host`.
    explicit StagedHost(const wchar_t* purpose, const wchar_t* host = L"tavik_load_host.exe")
        : hostName(host) {
        wchar_t temporary[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temporary);
        const std::wstring base = std::wstring(temporary) + L"tavik-" + purpose + L"-" +
                                  std::to_wstring(GetCurrentProcessId());
        libraryFolder = base + L"-library";
        hostFolder = base + L"-host";
        const std::wstring program = Directory(ModulePath(nullptr));
        copied = CreateDirectoryW(libraryFolder.c_str(), nullptr) &&
                 CreateDirectoryW(hostFolder.c_str(), nullptr);
        for (const wchar_t* file : {L"ORVO.PC.TAVIK.dll", L"ORVO.PC.Log.dll",
                                    L"ORVO.PC.CoreUtils.dll", L"ORVO.PC.Platform.dll"})
            copied = copied && CopyFileW((program + L"\\" + file).c_str(),
                                         (libraryFolder + L"\\" + file).c_str(), TRUE);
        copied =
            copied && CopyFileW((program + L"\\tavik_load_host.exe").c_str(), Host().c_str(), TRUE);
    }
    ~StagedHost() {
        RemoveFolder(libraryFolder);
        RemoveFolder(hostFolder);
    }
    StagedHost(const StagedHost&) = delete;
    StagedHost& operator=(const StagedHost&) = delete;

    bool Copied() const { return copied; }
    std::wstring Library() const { return libraryFolder + L"\\ORVO.PC.TAVIK.dll"; }
    std::wstring Host() const { return hostFolder + L"\\" + hostName; }

private:
    static void RemoveFolder(const std::wstring& folder) {
        WIN32_FIND_DATAW found{};
        HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = found.cFileName;
                if (name != L"." && name != L"..")
                    DeleteFileW((folder + L"\\" + name).c_str());
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
        RemoveDirectoryW(folder.c_str());
    }

    std::wstring hostName;
    std::wstring libraryFolder;
    std::wstring hostFolder;
    bool copied = false;
};

} // namespace tavik::smoke
