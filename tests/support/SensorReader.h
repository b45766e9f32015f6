// The device reader with its protected state in view, and helpers for the simulated sensor.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <tavik_win32/sim/Machine.h>

#include "tavik/TavikDeviceReader.h"

namespace tavik::test {

class SensorReader : public orvo::pc::tavik::TavikDeviceReader {
public:
    using TavikDeviceReader::CacheFirmwareVersion;
    using TavikDeviceReader::deviceHandle;
    using TavikDeviceReader::deviceOpen;
    using TavikDeviceReader::eventLock;
    using TavikDeviceReader::readerLock;
    using TavikDeviceReader::readEvent;
    using TavikDeviceReader::winUsbHandle;

    // The event of the last pump run, read as SetPumpingDataStatus reads it.
    HANDLE Event() {
        std::lock_guard<std::mutex> guard(eventLock);
        return readEvent;
    }
};

// How many handles of a kind ("event", "file", ...) are open on the simulated machine.
inline size_t OpenHandles(const std::string& kind) {
    size_t count = 0;
    for (const std::string& leak : tavik::sim::Leaks())
        if (leak.rfind(kind + " handle", 0) == 0)
            ++count;
    return count;
}

} // namespace tavik::test
