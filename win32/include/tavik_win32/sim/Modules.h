// Control interface of the simulated machine's modules: LoadLibraryW/ExW, GetProcAddress and
// FreeLibrary.
//
// The machine knows one module, user32.dll, with its two touch-injection exports
// (InitializeTouchInjection, InjectTouchInput), GetSystemMetrics and
// SetThreadDpiAwarenessContext. Loading is by name,
// case-insensitively, with or without ".dll" and a directory. A module's references are counted per
// load; its handle stays the same while any reference is held, and is never reused once the last
// one is freed.
// - Loading a module that is not present fails with ERROR_MOD_NOT_FOUND; looking up a missing
//   export fails with ERROR_PROC_NOT_FOUND.
// - A reference still held when a test ends is reported as a leak.
// - FreeLibrary on a handle whose last reference was already freed (or on something that never
//   was a module) is a violation: on Windows it takes a reference that belongs to someone else.
// - Calling an export of user32.dll while no reference to it is held is a violation: on Windows
//   the code is gone.
// - GetModuleHandleExW with GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS names the shared object of
//   this process that holds the address (the library's own, for its callbacks) and takes a
//   reference to it; such a module stays loaded with one handle, and only the references taken
//   through the machine count as held.
// Reset restores the module with both exports and forgets every reference.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>

namespace tavik::sim {

struct ModuleLoad {
    std::string api;   // "LoadLibraryW" or "LoadLibraryExW"
    std::wstring name; // as the caller gave it
    DWORD flags;       // LoadLibraryExW's dwFlags; 0 for LoadLibraryW
    bool loaded;       // a handle came back
};

// From now on the module cannot be loaded; references already held stay valid.
TAVIK_SIM_API void RemoveModule(const std::wstring& name);
// From now on GetProcAddress does not find `exportName` in the module.
TAVIK_SIM_API void RemoveExport(const std::wstring& module, const std::string& exportName);
// References held now on the module (0 when it is not loaded).
TAVIK_SIM_API size_t ModuleReferences(const std::wstring& name);
// Every LoadLibraryW/ExW call since Reset, in order.
TAVIK_SIM_API std::vector<ModuleLoad> ModuleLoads();

} // namespace tavik::sim
