// The simulated machine's modules: loading by name, reference counts, exports.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwctype>
#include <dlfcn.h>
#include <link.h>
#include <map>
#include <vector>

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

// The address range of a shared object the process has loaded, found once: what Windows' loader
// has at hand for every module, so that finding a module by an address costs no search of the
// process's objects and builds no name.
struct LoadedRange {
    uintptr_t from;
    uintptr_t to; // one past the last byte
    ModuleState* module;
};

struct ModulesArea : Area {
    ModulesArea() { Restore(); }

    // Keyed by the normalised name (lower case, no directory, with extension).
    std::map<std::wstring, ModuleState> modules;
    // Of the resident modules found by an address so far; their entries in `modules` stay until
    // Restore, which forgets these with them.
    std::vector<LoadedRange> ranges;
    // Handles whose last reference was freed, with the module's name.
    std::map<uintptr_t, std::wstring> unloaded;
    // Module handles are image addresses on Windows: never null, never a kernel handle value.
    uintptr_t nextHandle = 0x7ff800000000ULL;
    std::vector<ModuleLoad> loads;

    void Restore() {
        ranges.clear();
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

    // The loaded module with that handle, with its name.
    std::map<std::wstring, ModuleState>::iterator ByHandle(HMODULE module) {
        const uintptr_t value = reinterpret_cast<uintptr_t>(module);
        for (auto entry = modules.begin(); entry != modules.end(); ++entry)
            if (entry->second.references > 0 && entry->second.handle == value)
                return entry;
        return modules.end();
    }

    ModuleState* ByAddress(uintptr_t address) {
        for (const LoadedRange& range : ranges)
            if (address >= range.from && address < range.to)
                return range.module;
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

// The loaded segments of the shared object that holds `address`, as one range.
struct RangeSearch {
    uintptr_t address;
    uintptr_t from = 0;
    uintptr_t to = 0;
};

int FindRange(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<RangeSearch*>(data);
    uintptr_t from = UINTPTR_MAX;
    uintptr_t to = 0;
    bool holds = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD)
            continue;
        const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        const uintptr_t end = start + segment.p_memsz;
        from = std::min(from, start);
        to = std::max(to, end);
        holds = holds || (search->address >= start && search->address < end);
    }
    if (!holds)
        return 0;
    search->from = from;
    search->to = to;
    return 1;
}

// Takes the reference GetModuleHandleExW's flags ask for.
BOOL Referenced(ModuleState& module, DWORD flags, HMODULE* handle) {
    if (module.handle == 0) {
        module.handle = modulesArea.nextHandle;
        modulesArea.nextHandle += 0x10000;
    }
    module.resident = true;
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0 || module.references == 0)
        ++module.references;
    *handle = reinterpret_cast<HMODULE>(module.handle);
    return TRUE;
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
    const auto entry = area.ByHandle(hModule);
    if (entry == area.modules.end()) {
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
    auto found = entry->second.exports.find(lpProcName);
    if (found == entry->second.exports.end()) {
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
    const uintptr_t address = reinterpret_cast<uintptr_t>(lpModuleName);
    {
        Guard guard(Mutex());
        if (ModuleState* known = modulesArea.ByAddress(address))
            return Referenced(*known, dwFlags, phModule);
    }
    // First time in this object: its name and its range, looked up in the process's own list.
    Dl_info info{};
    RangeSearch search{address};
    if (dladdr(reinterpret_cast<const void*>(lpModuleName), &info) == 0 ||
        info.dli_fname == nullptr || dl_iterate_phdr(&FindRange, &search) == 0) {
        SetLastErrorCode(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    std::wstring name;
    for (const char* c = info.dli_fname; *c != '\0'; ++c)
        name += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    Guard guard(Mutex());
    ModulesArea& area = modulesArea;
    ModuleState& module = area.modules[Normalised(name.c_str())];
    if (area.ByAddress(address) == nullptr)
        area.ranges.push_back(LoadedRange{search.from, search.to, &module});
    return Referenced(module, dwFlags, phModule);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    Guard guard(Mutex());
    ModulesArea& area = modulesArea;
    const auto entry = area.ByHandle(hLibModule);
    if (entry == area.modules.end()) {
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
    ModuleState& module = entry->second;
    if (--module.references == 0 && !module.resident) {
        area.unloaded[module.handle] = entry->first;
        module.handle = 0;
    }
    return TRUE;
}
