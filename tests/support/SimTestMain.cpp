// The main of every test program. Each test starts on a reset machine; one that leaves a
// violation or anything held on the simulated machine fails.
#include <gtest/gtest.h>

#include <tavik_win32/sim/Machine.h>

#include "orvo/pc/common/utilities/PerformanceTimer.h"
#include "orvo/pc/log/MarbleLogger.h"

namespace {

class MachineListener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        tavik::sim::Reset();
        orvo::pc::log::MarbleLogger::getInstance().SetSink(nullptr);
        orvo::pc::log::MarbleLogger::getInstance().SetThreshold(orvo::pc::log::LogLevel::Warn);
        orvo::pc::common::utilities::PerformanceTimer::SetSource(nullptr, nullptr);
    }

    void OnTestEnd(const testing::TestInfo&) override {
        for (const std::string& violation : tavik::sim::TakeViolations())
            ADD_FAILURE() << "simulated machine: " << violation;
        for (const std::string& leak : tavik::sim::Leaks())
            ADD_FAILURE() << "simulated machine at test end: " << leak;
        tavik::sim::Reset();
        orvo::pc::log::MarbleLogger::getInstance().SetSink(nullptr);
        orvo::pc::common::utilities::PerformanceTimer::SetSource(nullptr, nullptr);
    }
};

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new MachineListener);
    return RUN_ALL_TESTS();
}
