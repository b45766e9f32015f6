// The demo's compact trace: every change of a contact's state, and the positions now and then,
// as the system received them.
//
// A line is written once the frame carrying the change has arrived, with the position the
// system received (in the last frame it accepted for that pointer), and the one the forwarder
// asked for after it when they differ ("(1919, 540) asked (2495, 540)").
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/ContactTracker.h"
#include "host/Trajectories.h"

namespace tavik::demo {

// The frames that reached the simulated system, where the machine records them.
class SystemFrameRecord {
public:
    virtual ~SystemFrameRecord() = default;
    // Returns once every frame handed to the injector has been delivered (or refused).
    virtual void Settle() = 0;
    // Every InjectTouchInput call since the demo began, oldest first.
    virtual std::vector<host::SystemFrame> Frames() = 0;
    // The calls since the last NewFrames (or the start), once settled: what the trace follows,
    // without going over the whole run again each time.
    virtual std::vector<host::SystemFrame> NewFrames() = 0;
};

// The words of the trace: hover (came into range, or moved above the surface), down (touched),
// lift (left the surface, still in range), leave (gone from range), up (gone while touching),
// skip (no pointer id free: not forwarded).
const char* TraceWord(host::ContactEventKind kind);

class Trace {
public:
    // `write` takes each line (the session's Say); `startMs` is the trace's 0; the release
    // delay is the forwarder's; `system`, when given, tells where each pointer reached the
    // screen.
    Trace(std::function<void(const std::string&)> write, double startMs, double releaseAfterMs,
          SystemFrameRecord* system);

    // Under the forwarder's lock, before the frame goes out: kept for Flush.
    void Event(const host::ContactEvent& e);
    // Writes the events kept, once their frames have arrived.
    void Flush();
    // The contacts' positions at `nowMs`.
    void Positions(double nowMs, const std::vector<host::ContactView>& contacts);

    // Positions traced that the system received elsewhere than the forwarder asked for.
    size_t Misplaced() const { return misplaced; }
    const std::string& FirstMisplaced() const { return firstMisplaced; }

private:
    void UpdatePositions();
    std::string Where(int pointerId, const host::ScreenPoint& asked);

    std::function<void(const std::string&)> write;
    double start;
    double releaseAfterMs;
    SystemFrameRecord* system;
    std::map<uint32_t, host::ScreenPoint> received; // by pointer id
    std::mutex lock;
    std::vector<host::ContactEvent> pending;
    size_t misplaced = 0;
    std::string firstMisplaced;
};

} // namespace tavik::demo
