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
#include "StagedHost.h"

namespace {

using tavik::smoke::Check;

bool RunningOnWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

void LoadedFromItsOwnFolder() {
    const tavik::smoke::StagedHost staged(L"load");
    Check(staged.Copied(), "the library and a host are copied to two folders of their own");

    using namespace tavik::loadhost;
    DWORD seen = 0;
    const bool ran =
        staged.Copied() &&
        tavik::smoke::RunToEnd(staged.Host(), L"\"" + staged.Library() + L"\"", seen) &&
        seen < usage;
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
}

} // namespace

TAVIK_SMOKE_GROUP("loading", LoadedFromItsOwnFolder);
