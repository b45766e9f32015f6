// What a forwarding session is to do (Session.h), decided before it starts: from the options
// (CommandLine.h) and the settings file.
#pragma once

#include <string>

#include "host/SensorWait.h"
#include "host/Settings.h"

namespace tavik::host {

// What a session is to do: decided before it starts.
struct SessionPlan {
    std::string program = "tavik_forward"; // the start of its problem lines
    ForwarderSettings settings;
    std::string settingsPath; // where the settings live; --save and --calibrate write there
    bool save = false;
    bool calibrate = false;
    std::string recordPath; // empty: no recording
    bool replaceRecording = false;
    std::string svgPath; // empty: no picture
    double waitSeconds = waitForever;
    bool followDisplay = true;
    std::string source = "the sensor"; // what the reader reads, for the recording's header
};

} // namespace tavik::host
