// A host built against the installed package: it uses each exported class the way a host would
// and what needs no sensor, prints one line per check and fails if any check does.
#include <cstdio>
#include <string>
#include <vector>

#include <orvo/pc/common/utilities/PerformanceTimer.h>
#include <orvo/pc/log/MarbleLogger.h>
#include <tavik/TavikDeviceReader.h>
#include <tavik/TavikDeviceReaderSimulator.h>
#include <tavik/TouchInjectorWin8.h>
#include <tavik/TouchPointHistory.h>

namespace {

using namespace orvo::pc::tavik;

int failed = 0;

void Check(bool ok, const char* what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok)
        ++failed;
}

// Stops its simulator after the first batch, from inside the call, as a host may.
class OneBatch : public ITouchQueueInteraction {
public:
    explicit OneBatch(ITouchDeviceReader& source) : reader(source) {}
    void EnqueueTouchEvents(std::vector<TouchEvent>& batch) override {
        batches.push_back(batch);
        reader.SetPumpingDataStatus(0);
    }
    bool DequeueTouchEvents(std::vector<TouchEvent>&) override { return false; }

    std::vector<std::vector<TouchEvent>> batches;

private:
    ITouchDeviceReader& reader;
};

class Simulated : public TavikDeviceReaderSimulator {
public:
    Simulated() : TavikDeviceReaderSimulator(0) {}
    int Open() override { return 1; }
    int Close() override { return 1; }
    int GetFirmwareVersion(std::wstring*) override { return 0; }
};

} // namespace

int main() {
    TouchPointHistory history(42);
    history.addTouchEvent(TouchEvent{42, true, 1.0, 0.5, 0.5, 0.01, 0.01, 0.5, 1, 1, 64});
    Check(history.getId() == 42 && history.getInputHistory().size() == 1,
          "TouchPointHistory keeps a contact's samples");

    Simulated simulator;
    OneBatch consumer(simulator);
    simulator.SetPumpingDataStatus(1);
    Check(simulator.PumpData(&consumer) == 1, "the simulator pumps and stops");
    Check(consumer.batches.size() == 2 && consumer.batches[0].size() == 3 &&
              consumer.batches[0][0].id == 97 && consumer.batches[1].empty(),
          "the simulator hands out its batch, then the empty one");

    TavikDeviceReader reader;
    std::wstring version = L"untouched";
    Check(reader.PumpingDataStopped() == 1 && reader.GetFirmwareVersion(&version) == 0 &&
              version == L"untouched",
          "a new device reader is stopped and knows no firmware version");

    // The host's own sink takes the library's lines, the refusal below among them.
    struct Line {
        orvo::pc::log::LogLevel level;
        int line;
    };
    std::vector<Line> lines;
    orvo::pc::log::MarbleLogger::getInstance().SetSink([&](const orvo::pc::log::LogRecord& record) {
        lines.push_back(Line{record.level, record.line});
    });
    TouchInjectorWin8 uninitialised;
    Check(!uninitialised.add_touch(0, 10, 10, false) && !uninitialised.inject_touches(),
          "an injector that was not made by the factory refuses everything");
    Check(lines.size() == 1 && lines[0].level == orvo::pc::log::LogLevel::Error &&
              lines[0].line == 130,
          "its refusal to inject reaches the host's log sink as one error line");
    orvo::pc::log::MarbleLogger::getInstance().Error("host", "main", __LINE__, L"HOST", L"seen");
    orvo::pc::log::MarbleLogger::getInstance().SetSink(nullptr);
    Check(lines.size() == 2, "a host's log sink receives the logger's records");
    Check(orvo::pc::common::utilities::PerformanceTimer::GetTimeStamp() >= 0.0,
          "the time stamp service links");

    std::printf("host: %s\n", failed == 0 ? "all checks passed" : "checks failed");
    return failed == 0 ? 0 : 1;
}
