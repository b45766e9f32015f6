// The input sample on the simulated machine: a sensor that sends three frames of two contacts.
// The sample prints the size of every frame it is given: any other size than two means that a
// batch was not emptied (the reader hands its rest over again) or that a frame was lost.
#include <cstdint>
#include <vector>

#include <tavik_win32/sim/Usb.h>

#include "SampleOutput.h"
#include "input/TouchReport.h"

namespace {

namespace report = orvo::pc::tavik::report;

// Two touching contacts at x = `x` / 128 of full scale, y = 0.5.
std::vector<uint8_t> TwoContacts(uint8_t x) {
    const report::RawRecord records[] = {
        {report::statusTouching, 1, static_cast<uint16_t>(x << 8), 0x4000, 0, 0, 0},
        {report::statusTouching, 2, static_cast<uint16_t>(x << 8), 0x4000, 0, 0, 0}};
    return report::EncodeReport(records, 2, 2);
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

int main() {
    tavik::sim::UsbDevice sensor =
        tavik::sim::AttachUsbDevice(tavik::sim::TouchSensorDescription(0, L"0102"));
    for (uint8_t x : {uint8_t{0x10}, uint8_t{0x20}, uint8_t{0x30}})
        sensor.QueueReport(0x81, TwoContacts(x));
    const tavik::readme::SampleRun run = tavik::readme::RunSample();

    bool passed = tavik::readme::MachineIsClean() && run.status == 0;
    if (run.output.find("firmware: 1.02\n") == std::string::npos) {
        std::puts("harness: the sample did not print the firmware version 1.02");
        passed = false;
    }
    if (Count(run.output, "frame: ") != 3 || Count(run.output, "frame: 2 contacts\n") != 3) {
        std::puts("harness: expected three frames of two contacts each");
        passed = false;
    }
    if (run.output.find("3 reports read, 3 frames, 0 cut short\n") == std::string::npos) {
        std::puts("harness: the sample did not print the reader's counts");
        passed = false;
    }
    std::puts(passed ? "harness: passed" : "harness: FAILED");
    return passed ? 0 : 1;
}
