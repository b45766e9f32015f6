// The forwarding host's consumer: batches from the reader's pumping thread, ticks from another.
//
// Every batch goes to the contact tracker under one lock, which the ticks take too, so that the
// injector sees each batch's calls and its frame as one sequence. The batch is emptied after
// use: the device reader then carries nothing over, and every batch holds exactly one frame's
// samples instead of starting with a copy of the previous batch's last sample.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/ContactTracker.h"
#include "host/InjectionCounts.h"
#include "tavik/ITouchQueueInteraction.h"

namespace tavik::host {

// Report-to-injection latency: from the moment the pump hands a frame over (its last report
// read and decoded) to the frame's hand-over to the injector, in milliseconds of the
// forwarder's clock. (The samples' own time stamps are no measure: the reader's simulator gives
// fixed ones.)
struct LatencyStats {
    uint64_t count = 0;
    double sumMs = 0.0;
    double maxMs = 0.0;

    void Add(double ms);
    double MeanMs() const { return count == 0 ? 0.0 : sumMs / static_cast<double>(count); }
};

struct ForwarderStats {
    TrackerCounters counters;
    size_t contactsDown = 0;
    uint64_t displayChanges = 0; // ChangeMapping calls
    LatencyStats latency;       // since the start
    LatencyStats recentLatency; // since the last TakeRecentLatency
    InjectionCounts injection;  // filled in by the host from its injector (CountsOf)

    // What the library turned down for good: frames it dropped, and frames and table operations
    // it answered false. Refusals the injector recovered from (a retry, a restart) are not among
    // them.
    uint64_t Refused() const {
        return injection.dropped + counters.refusedFrames + counters.refusedCalls;
    }
};

class Forwarder : public orvo::pc::tavik::ITouchQueueInteraction {
public:
    // `clock` gives the time in milliseconds for the keep-alive and silence decisions.
    Forwarder(ITouchInjector& injector, TrackerSettings settings, std::function<double()> clock);

    // Pumping thread. Forwards the batch, then empties it.
    void EnqueueTouchEvents(std::vector<TouchEvent>& batch) override;
    // Batches are forwarded as they come; none is ever stored.
    bool DequeueTouchEvents(std::vector<TouchEvent>& batch) override;

    // Any thread but the pumping one, every 10 ms or so.
    void Tick();
    // After the pump has returned: clear_touches, and every contact forgotten.
    void EndAll(EndReason reason = EndReason::Shutdown);
    // Any thread: the display changed, which cancelled every injected contact. Ends them all
    // (DisplayChange), and every later batch is mapped this way. Returns how many it ended.
    size_t ChangeMapping(const TouchMapping& mapping);

    // Runs under the forwarder's lock on the thread that caused the change; must not call back.
    void SetObserver(std::function<void(const ContactEvent&)> observer);

    ForwarderStats Stats() const;
    std::vector<ContactView> Contacts() const;
    // The latency since the previous call, for a status line; starts a new interval.
    LatencyStats TakeRecentLatency();

private:
    mutable std::mutex lock;
    ContactTracker tracker;
    std::function<double()> clock;
    LatencyStats latency;
    LatencyStats recentLatency;
    uint64_t displayChanges = 0;
};

// "reports 412 | batches 300 | frames 310 | down 2 | refused 0 | skipped 0 | latency 0.04 ms
// (max 0.20)"
std::string StatusLine(const ForwarderStats& stats);
// "forwarded: R reports, B batches, F frames, X refused", then what the system did on the way in
// parentheses when it did anything ("(1 frame accepted after a retry, ...)"), and contacts on
// the surface that the release delay lifted.
std::string SummaryLine(const ForwarderStats& stats);
// What went wrong, with how many, in one line ("2 refused, 1 contact skipped ..."); empty when
// nothing was refused, skipped or turned down.
std::string ForwardingProblems(const ForwarderStats& stats);

} // namespace tavik::host
