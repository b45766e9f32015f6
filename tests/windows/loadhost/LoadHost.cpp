// A host that loads the library by full path from a folder other than its own, as README.md
// tells hosts to: tavik_load_host LIBRARY_PATH. It imports nothing of the library. Its exit
// status carries what it saw (LoadHost.h), for the smoke test that runs it.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "LoadHost.h"
#include "Paths.h"

int wmain(int argc, wchar_t** argv) {
    using namespace tavik::loadhost;
    using tavik::smoke::Directory;
    using tavik::smoke::ModuleDirectory;
    using tavik::smoke::SamePath;
    if (argc != 2)
        return static_cast<int>(usage);
    const std::wstring library = argv[1];
    DWORD seen = 0;

    // The default search looks beside the program, where the services are not.
    if (HMODULE plain = LoadLibraryW(library.c_str()); plain != nullptr) {
        seen |= plainLoadSucceeded;
        FreeLibrary(plain);
    }

    HMODULE module = LoadLibraryExW(
        library.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr)
        return static_cast<int>(seen | searchLoadFailed);
    const std::wstring folder = Directory(library);
    for (const wchar_t* service :
         {L"ORVO.PC.Log.dll", L"ORVO.PC.CoreUtils.dll", L"ORVO.PC.Platform.dll"})
        if (!SamePath(ModuleDirectory(service), folder))
            seen |= serviceFromElsewhere;
    FreeLibrary(module);
    return static_cast<int>(seen);
}
