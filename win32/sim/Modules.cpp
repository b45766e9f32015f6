// The simulated machine's modules: loading by name, reference counts, exports.
#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <dlfcn.h>
#include <map>

#include <tavik_win32/sim/Modules.h>

#include "MachineState.h"
#include "ModulesState.h"

namespace tavik::sim {

using namespace detail;

namespace {

constexpr const wchar_t* user32Name = L"user32.dll";

// Windows passes a function's address through GetProcAddress as FARPROC; the generic function
// pointer in between keeps the compiler from judging the two shapes against each other.
template <typename Function> FARPROC AsFarProc(Function* function) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

struct ModuleState {
    bool present = true;
    std::map<std::string, FARPROC> exports;
    size_t references = 0;
    uintptr_t handle = 0; // while references > 0, or for good when resident
    // A module the process itself has loaded (found by an address in it): its handle stays, and
    // only the references taken through the machine are counted.
    bool resident = false;
};

struct ModulesArea : Area {
    ModulesArea() { Restore(); }

    // Keyed by the normalised name (lower case, no directory, with extension).
    std::map<std::wstring, ModuleState> modules;
    // Handles whose last reference was freed, with the module's name.
    std::map<uintptr_t, std::wstring> unloaded;
    // Module handles are image addresses on Windows: never null, never a kernel handle value.
    uintptr_t nextHandle = 0x7ff800000000ULL;
    std::vector<ModuleLoad> loads;

    void Restore() {
        modules.clear();
        ModuleState user32;
        user32.exports["InitializeTouchInjection"] = AsFarProc(&InitializeTouchInjection);
        user32.exports["InjectTouchInput"] = AsFarProc(&InjectTouchInput);
        user32.exports["GetSystemMetrics"] = AsFarProc(&GetSystemMetrics);
        user32.exports["SetThreadDpiAwarenessContext"] = AsFarProc(&SetThreadDpiAwarenessContext);
        modules[user32Name] = user32;
        loads.clear();
    }

    void Reset() override {
        Guard guard(Mutex());
        Restore();
        unloaded.clear();
    }

    void ReportLeaks(std::vector<std::string>& leaks) override {
        Guard guard(Mutex());
        for (const auto& entry : modules) {
            if (entry.second.references == 0)
                continue;
            char text[160];
            std::snprintf(text, sizeof text, "module %ls still loaded: %zu reference(s) held",
                          entry.first.c_str(), entry.second.references);
            leaks.push_back(text);
        }
    }

    ModuleState* ByHandle(HMODULE module, std::wstring* name) {
        const uintptr_t value = reinterpret_cast<uintptr_t>(module);
        for (auto& entry : modules)
            if (entry.second.references > 0 && entry.second.handle == value) {
                if (name != nullptr)
                    *name = entry.first;
                return &entry.second;
            }
        return nullptr;
    }
};

// Registered with the machine when the library loads, before any call can hold its lock.
ModulesArea& modulesArea = *new ModulesArea();

std::wstring Normalised(const wchar_t* name) {
    std::wstring text(name);
    const size_t slash = text.find_last_of(L"\\/");
    if (slash != std::wstring::npos)
        text.erase(0, slash + 1);
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    if (text.find(L'.') == std::wstring::npos)
        text += L".dll";
    return text;
}

HMODULE Load(const char* api, LPCWSTR name, DWORD flags) {
    Guard guard(Mutex());
    ModulesArea& area = modulesArea;
    if (name == nullptr || name[0] == L'\0') {
        area.loads.push_back(ModuleLoad{api, L"", flags, false});
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto found = area.modules.find(Normalised(name));
    if (found == area.modules.end() || !found->second.present) {
        area.loads.push_back(ModuleLoad{api, name, flags, false});
        SetLastErrorCode(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    ModuleState& module = found->second;
    if (module.references == 0) {
        module.handle = area.nextHandle;
        area.nextHandle += 0x10000;
    }
    ++module.references;
    area.loads.push_back(ModuleLoad{api, name, flags, true});
    return reinterpret_cast<HMODULE>(module.handle);
}

} // namespace

namespace detail {

size_t User32ReferencesLocked() {
    auto found = modulesArea.modules.find(user32Name);
    return found == modulesArea.modules.end() ? 0 : found->second.references;
}

} // namespace detail

void RemoveModule(const std::wstring& name) {
    Guard guard(Mutex());
    auto found = modulesArea.modules.find(Normalised(name.c_str()));
    if (found != modulesArea.modules.end())
        found->second.present = false;
}

void RemoveExport(const std::wstring& module, const std::string& exportName) {
    Guard guard(Mutex());
    auto found = modulesArea.modules.find(Normalised(module.c_str()));
    if (found != modulesArea.modules.end())
        found->second.exports.erase(exportName);
}

size_t ModuleReferences(const std::wstring& name) {
    Guard guard(Mutex());
    auto found = modulesArea.modules.find(Normalised(name.c_str()));
    return found == modulesArea.modules.end() ? 0 : found->second.references;
}

std::vector<ModuleLoad> ModuleLoads() {
    Guard guard(Mutex());
    return modulesArea.loads;
}

} // namespace tavik::sim

using namespace tavik::sim;
using namespace tavik::sim::detail;

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
    return Load("LoadLibraryW", lpLibFileName, 0);
}

HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
    if (hFile != nullptr) {
        // Reserved; Windows refuses anything but null.
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Load("LoadLibraryExW", lpLibFileName, dwFlags);
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    Guard guard(Mutex());
    ModulesArea& area = modulesArea;
    ModuleState* module = area.ByHandle(hModule, nullptr);
    if (module == nullptr) {
        auto wasUnloaded = area.unloaded.find(reinterpret_cast<uintptr_t>(hModule));
        if (wasUnloaded != area.unloaded.end()) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "GetProcAddress was given the handle of %ls after its last reference "
                          "was freed",
                          wasUnloaded->second.c_str());
            ViolationLocked(text);
        }
        SetLastErrorCode(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Names only: an ordinal is a value below 0x10000 in place of the pointer.
    if (reinterpret_cast<uintptr_t>(lpProcName) < 0x10000U) {
        SetLastErrorCode(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    auto found = module->exports.find(lpProcName);
    if (found == module->exports.end()) {
        SetLastErrorCode(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return found->second;
}

// Windows: with GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, the module that holds the address, and a
// reference to it unless GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT is given. Only the address
// form is served here: the machine's modules are the shared objects of this process.
BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
    if (phModule == nullptr || (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *phModule = nullptr;
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(lpModuleName), &info) == 0 ||
        info.dli_fname == nullptr) {
        SetLastErrorCode(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    std::wstring name;
    for (const char* c = info.dli_fname; *c != '\0'; ++c)
        name += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    Guard guard(Mutex());
    ModulesArea& area = modulesArea;
    ModuleState& module = area.modules[Normalised(name.c_str())];
    if (module.handle == 0) {
        module.handle = area.nextHandle;
        area.nextHandle += 0x10000;
    }
    module.resident = true;
    if ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0 || module.references == 0)
        ++module.references;
    *phModule = reinterpret_cast<HMODULE>(module.handle);
    return TRUE;
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    Guard guard(Mutex());
    ModulesArea& area = modulesArea;
    std::wstring name;
    ModuleState* module = area.ByHandle(hLibModule, &name);
    if (module == nullptr) {
        const uintptr_t value = reinterpret_cast<uintptr_t>(hLibModule);
        auto wasUnloaded = area.unloaded.find(value);
        char text[160];
        if (wasUnloaded != area.unloaded.end())
            std::snprintf(text, sizeof text,
                          "FreeLibrary was given the handle of %ls after its last reference was "
                          "freed",
                          wasUnloaded->second.c_str());
        else
            std::snprintf(text, sizeof text,
                          "FreeLibrary was given 0x%llx, which is not a loaded module",
                          static_cast<unsigned long long>(value));
        ViolationLocked(text);
        SetLastErrorCode(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    if (--module->references == 0 && !module->resident) {
        area.unloaded[module->handle] = name;
        module->handle = 0;
    }
    return TRUE;
}
