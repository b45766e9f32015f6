// Running the demo in a test: its result, what it printed, and every frame the simulated system
// received; and gestures made of frames.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tavik_win32.h>

#include "demo/Demo.h"
#include "demo/SimulatedSystem.h"
#include "host/Gesture.h"

namespace tavik::test {

struct DemoRun {
    demo::DemoResult result;
    std::string out;
    std::string err;
    std::vector<host::SystemFrame> frames;
};

inline DemoRun RunDemo(const demo::DemoOptions& options, bool systemFrames = true) {
    demo::SimulatedSystemFrames system;
    demo::DemoSeams seams;
    if (systemFrames)
        seams.systemFrames = &system;
    std::ostringstream out;
    std::ostringstream err;
    DemoRun run;
    run.result = demo::RunDemo(options, seams, out, err);
    run.out = out.str();
    run.err = err.str();
    run.frames = system.Frames();
    return run;
}

inline std::vector<std::string> Arguments(const std::string& line) {
    std::istringstream words(line);
    std::vector<std::string> arguments;
    for (std::string word; words >> word;)
        arguments.push_back(word);
    return arguments;
}

// The demo's options from a command line, for a test: fast.
inline demo::DemoOptions DemoArguments(const std::string& line) {
    std::string error;
    std::optional<demo::DemoOptions> options = demo::ParseDemoOptions(Arguments(line), error);
    EXPECT_TRUE(options) << line << ": " << error;
    if (!options)
        return demo::DemoOptions{};
    options->fast = true;
    return *options;
}

// One finger of sensor id `id` held at (x, y) in sensor units from `fromMs` to `toMs`, a frame
// every 8 ms, then lifted into range and gone.
inline std::vector<host::SensorFrame> Held(uint8_t id, double x, double y, double fromMs,
                                           double toMs) {
    std::vector<host::SensorFrame> frames;
    host::SensorContact finger;
    finger.id = id;
    finger.x = x;
    finger.y = y;
    for (double t = fromMs; t <= toMs; t += 8.0)
        frames.push_back({t, {finger}});
    finger.touching = false;
    frames.push_back({toMs + 8.0, {finger}});
    return frames;
}

// The frames as a gesture file's text, written into `folder`; returns its path.
template <typename Folder>
std::string GestureFile(const Folder& folder, const std::string& name,
                        const std::vector<host::SensorFrame>& frames) {
    host::Gesture gesture;
    gesture.name = name;
    gesture.reports = host::RenderFrames(frames);
    return folder.Write(name, host::FormatGesture(gesture));
}

// The positions the system took for `pointer` while in contact, in order.
inline std::vector<host::ScreenPoint> ContactPositions(const std::vector<host::SystemFrame>& frames,
                                                       uint32_t pointer) {
    std::vector<host::ScreenPoint> positions;
    for (const host::SystemFrame& frame : frames)
        if (frame.accepted)
            for (const host::SystemContact& c : frame.contacts)
                if (c.pointerId == pointer && (c.pointerFlags & POINTER_FLAG_INCONTACT) != 0)
                    positions.push_back({c.x, c.y});
    return positions;
}

inline size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace tavik::test
