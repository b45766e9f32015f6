// The thread pool's documented behaviours on Wine's pool: the table of ThreadPoolBehaviours.h,
// which the Linux tests run on the simulated pool.
#include <cstdio>
#include <string>

#include <tavik_win32.h>

#include "Paths.h"
#include "Smoke.h"
#include "ThreadPoolBehaviours.h"

namespace {

using tavik::smoke::Check;

constexpr const wchar_t* probeName = L"tavik_pool_probe.dll";

class WinesPool : public tavik::pool::PoolSide {
public:
    HMODULE LoadProbe() override {
        const std::wstring program = tavik::smoke::Directory(tavik::smoke::ModulePath(nullptr));
        return LoadLibraryW((program + L"\\" + probeName).c_str());
    }
    bool ProbeLoaded() override { return GetModuleHandleW(probeName) != nullptr; }
    // Nothing a program does makes Wine's pool refuse a submission (it even takes a null
    // callback, and fails in the worker that calls it).
    bool RefuseSubmissions(DWORD) override { return false; }
};

void PoolTable() {
    WinesPool side;
    for (const auto& behaviour : tavik::pool::behaviours) {
        const tavik::pool::Facts facts = tavik::pool::Run(behaviour.scenario, side);
        if (facts.empty()) {
            std::printf("   not provoked on Wine's pool: %s\n", behaviour.what);
            continue;
        }
        const std::string differences = tavik::pool::Differences(facts);
        Check(differences.empty(),
              std::string("Wine's pool: ") + behaviour.what +
                  (differences.empty() ? "" : " [differs: " + differences + "]"));
    }
}

} // namespace

TAVIK_SMOKE_GROUP("thread pool", PoolTable);
