// How a host loads the library: by full path, with the search limited to the library's own
// folder and the system directory, so that the maker's services come from beside the library
// and from nowhere else. Run as a host of its own (loadhost/) in a folder other than the
// library's, both copied to fresh folders under the temporary directory.
#include <cstdio>
#include <string>

#include <tavik_win32.h>

#include "LoadHost.h"
#include "Paths.h"
#include "Smoke.h"

namespace {

using tavik::smoke::Check;

const wchar_t* const libraryFiles[] = {L"ORVO.PC.TAVIK.dll", L"ORVO.PC.Log.dll",
                                       L"ORVO.PC.CoreUtils.dll", L"ORVO.PC.Platform.dll"};

bool RunningOnWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

void RemoveFolder(const std::wstring& folder) {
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

void LoadedFromItsOwnFolder() {
    wchar_t temporary[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temporary);
    const std::wstring base =
        std::wstring(temporary) + L"tavik-load-" + std::to_wstring(GetCurrentProcessId());
    const std::wstring libraryFolder = base + L"-library";
    const std::wstring hostFolder = base + L"-host";
    const std::wstring program = tavik::smoke::Directory(tavik::smoke::ModulePath(nullptr));

    bool copied = CreateDirectoryW(libraryFolder.c_str(), nullptr) &&
                  CreateDirectoryW(hostFolder.c_str(), nullptr);
    for (const wchar_t* file : libraryFiles)
        copied = copied && CopyFileW((program + L"\\" + file).c_str(),
                                     (libraryFolder + L"\\" + file).c_str(), TRUE);
    const std::wstring host = hostFolder + L"\\tavik_load_host.exe";
    copied = copied && CopyFileW((program + L"\\tavik_load_host.exe").c_str(), host.c_str(), TRUE);
    Check(copied, "the library and a host are copied to two folders of their own");

    using namespace tavik::loadhost;
    DWORD seen = 0;
    const std::wstring library = libraryFolder + L"\\ORVO.PC.TAVIK.dll";
    const bool ran =
        copied && tavik::smoke::RunToEnd(host, L"\"" + library + L"\"", seen) && seen < usage;
    Check(ran && (seen & searchLoadFailed) == 0,
          "loaded by full path with LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | "
          "LOAD_LIBRARY_SEARCH_SYSTEM32, the library loads from a folder other than the host's");
    Check(ran && (seen & (searchLoadFailed | serviceFromElsewhere)) == 0,
          "its three services come from the library's own folder");
    // Windows' standard search looks beside the program, not beside the library; Wine's loader
    // also looks beside the library, so there the plain load proves nothing either way.
    if (!RunningOnWine())
        Check(ran && (seen & plainLoadSucceeded) == 0,
              "a plain LoadLibraryW by full path does not find the services beside the library");
    else if ((seen & plainLoadSucceeded) != 0)
        std::printf("   note: Wine's loader finds the services beside the library even for a "
                    "plain LoadLibraryW; Windows' standard search does not\n");

    RemoveFolder(libraryFolder);
    RemoveFolder(hostFolder);
}

} // namespace

TAVIK_SMOKE_GROUP("loading", LoadedFromItsOwnFolder);
