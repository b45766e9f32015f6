// Waiting for the sensor: at the start of a session and after it was unplugged, the same way.
//
// The reader's Open makes its own round of attempts (nine, 250 ms apart); the wait opens it round
// after round until it opens, the time allowed has passed or the host stops, and says why it
// waits in a line at once and again every ten seconds: "no touch sensor found" and "the touch
// sensor is in use by another program" are told apart by the reader's LastOpenError.
#pragma once

#include <functional>
#include <limits>
#include <string>

#include "tavik/ITouchDeviceReader.h"

namespace tavik::host {

inline constexpr double waitForever = std::numeric_limits<double>::infinity();
// How often a wait says that it still waits.
inline constexpr double waitLineEveryMs = 10000.0;

struct SensorWait {
    double seconds = waitForever; // --wait
    // Empty: no clock, so no time is counted (nor given up on, nor said).
    std::function<double()> clockMs;
    // A line for the person (without the program's name); from the waiting thread.
    std::function<void(const std::string&)> say;
};

enum class WaitOutcome { Opened, GaveUp, Stopped };

// Opens `reader` as above. `stopping` is asked between rounds (a host that stops may also Close
// the reader from another thread, which ends a round at once).
WaitOutcome WaitForSensor(orvo::pc::tavik::ITouchDeviceReader& reader, const SensorWait& wait,
                          const std::function<bool()>& stopping);

// Why the reader's last Open failed, as a person reads it: "no touch sensor found", "the touch
// sensor is in use by another program", ...; for a reader other than the library's, that it did
// not open.
std::string OpenFailure(const orvo::pc::tavik::ITouchDeviceReader& reader);

} // namespace tavik::host
