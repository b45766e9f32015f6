#include "soak/SensorStream.h"

#include <cmath>

namespace tavik::soak {

namespace {

constexpr uint32_t fingerSpacing = 25;
constexpr uint32_t hoverBeforeTouch = 12;
constexpr uint32_t hoverAtEnd = 40;
constexpr uint32_t liftSpacing = 20;
constexpr double pi = 3.14159265358979323846;

uint32_t Fingers(uint64_t cycle) {
    return 1 + static_cast<uint32_t>(cycle % 7);
}

} // namespace

uint32_t SensorStream::CycleScans(uint64_t cycle) {
    return 600 + static_cast<uint32_t>((cycle * 397) % 1000);
}

host::SensorFrame SensorStream::Scan(uint64_t cycle, uint32_t scan) {
    const uint32_t fingers = Fingers(cycle);
    const uint32_t length = CycleScans(cycle);
    // Consecutive hands use other sensor ids, so that ids are reused only now and then.
    const uint8_t firstId = static_cast<uint8_t>((cycle * 11) % 240);
    const double u = static_cast<double>(scan) / static_cast<double>(length);
    host::SensorFrame frame;
    for (uint32_t i = 0; i < fingers; ++i) {
        const uint32_t arrives = i * fingerSpacing;
        if (scan < arrives)
            continue;
        const uint32_t lifts = length - hoverAtEnd - (fingers - 1 - i) * liftSpacing;
        host::SensorContact c;
        c.id = static_cast<uint8_t>(firstId + i);
        c.touching = scan >= arrives + hoverBeforeTouch && scan < lifts;
        c.x = 0.08 + 0.11 * i + 0.2 * u;
        c.y = 0.45 + 0.3 * std::sin(2.0 * pi * (u + i / 7.0));
        c.pressure = static_cast<uint8_t>(0x30 + i * 4);
        frame.contacts.push_back(c);
    }
    return frame;
}

std::vector<uint8_t> SensorStream::Next() {
    if (rest.empty()) {
        for (host::TimedReport& report : host::RenderFrames({Scan(cycle, scanInCycle)}))
            rest.push_back(std::move(report.bytes));
        ++scans;
        if (++scanInCycle == CycleScans(cycle)) {
            scanInCycle = 0;
            ++cycle;
        }
    }
    std::vector<uint8_t> report = std::move(rest.front());
    rest.pop_front();
    return report;
}

} // namespace tavik::soak
