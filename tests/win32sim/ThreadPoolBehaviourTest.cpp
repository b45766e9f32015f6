// The simulated pool against the thread-pool behaviours that Windows documents and that the
// smoke test checks on Wine's pool (tests/windows/ThreadPoolBehaviours.h): the same table and the
// same scenarios, here in virtual time.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Modules.h>
#include <tavik_win32/sim/ThreadPool.h>

#include "windows/ThreadPoolBehaviours.h"

namespace tavik::pool {

// Rows print as what they check.
void PrintTo(const Behaviour& behaviour, std::ostream* out) {
    *out << behaviour.what;
}

} // namespace tavik::pool

namespace {

// The probe is the simulated user32.dll, which nothing else of a test holds.
class SimulatedPool : public tavik::pool::PoolSide {
public:
    HMODULE LoadProbe() override { return LoadLibraryW(L"user32.dll"); }
    bool ProbeLoaded() override { return tavik::sim::ModuleReferences(L"user32.dll") > 0; }
    bool RefuseSubmissions(DWORD error) override {
        tavik::sim::FailThreadPoolSubmissions(error);
        return true;
    }
};

class ThreadPoolBehaviour : public testing::TestWithParam<tavik::pool::Behaviour> {};

TEST_P(ThreadPoolBehaviour, AsWindowsDocuments) {
    tavik::sim::UseVirtualTime(true);
    SimulatedPool side;
    const tavik::pool::Facts facts = tavik::pool::Run(GetParam().scenario, side);
    EXPECT_FALSE(facts.empty()) << "every row can be provoked on the simulated pool";
    EXPECT_EQ(tavik::pool::Differences(facts), "") << GetParam().what;
    EXPECT_TRUE(tavik::sim::WaitForThreadPoolIdle());
}

INSTANTIATE_TEST_SUITE_P(Table, ThreadPoolBehaviour, testing::ValuesIn(tavik::pool::behaviours),
                         [](const testing::TestParamInfo<tavik::pool::Behaviour>& row) {
                             return std::string(row.param.name);
                         });

} // namespace
