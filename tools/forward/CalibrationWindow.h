// The calibration's full-screen window, on Windows: plain Win32, no toolkit.
//
// It only shows what the flow asks for (tools/host/CalibrationFlow.h): the target, whether a
// finger is down, what to do and why a touch was refused. The touches themselves come from the
// sensor through the reader, as every frame does; the window sees none of them.
#pragma once

#include <functional>
#include <string>

#include "host/CalibrationFlow.h"

namespace tavik::forward {

// Covers the monitor of the first screen `current` gives and runs its own message loop on the
// calling thread until the flow has finished (and its result has been shown for a moment) or
// the window is closed. `current` is called on this thread every few tens of milliseconds (the
// host feeds the flow on its pumping thread and guards it); `cancel` runs when Escape is
// pressed or the window is closed before the flow has finished. False, with the reason in
// `error`, when the window cannot be made.
bool RunCalibrationWindow(const std::function<host::CalibrationScreen()>& current,
                          const std::function<void()>& cancel, std::string& error);

} // namespace tavik::forward
