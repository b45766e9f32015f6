/*
 * Serialises the pump's batches, the ticks and the display changes onto one ContactTracker, and
 * measures how long forwarded frames take. The tracker, the latency figures and the change count
 * are shared state under one mutex, and callers get copies of them. The text functions at the end
 * work on such a copy and need no lock.
 */
#include "host/Forwarder.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tavik::host {

void LatencyStats::Add(double ms) {
    ++count;
    sumMs += ms;
    maxMs = std::max(maxMs, ms);
}

Forwarder::Forwarder(ITouchInjector& injector, TrackerSettings settings,
                     std::function<double()> timeSource)
    : tracker(injector, settings), clock(std::move(timeSource)) {}

void Forwarder::EnqueueTouchEvents(std::vector<TouchEvent>& batch) {
    {
        // Read before the lock is taken, so a wait behind a tick counts as latency.
        const double handedMs = clock();
        std::lock_guard<std::mutex> guard(lock);
        const uint64_t framesBefore = tracker.Counters().frames;
        tracker.OnBatch(batch, handedMs);
        // A batch is timed only if the injector accepted its frame. The lock keeps ticks out, so a
        // change in the frame count can come only from this batch.
        if (!batch.empty() && tracker.Counters().frames != framesBefore) {
            const double ms = clock() - handedMs;
            latency.Add(ms);
            recentLatency.Add(ms);
        }
    }
    batch.clear();
}

bool Forwarder::DequeueTouchEvents(std::vector<TouchEvent>&) {
    return false;
}

void Forwarder::Tick() {
    std::lock_guard<std::mutex> guard(lock);
    tracker.OnTick(clock());
}

void Forwarder::EndAll(EndReason reason) {
    std::lock_guard<std::mutex> guard(lock);
    tracker.EndAll(clock(), reason);
}

// Ending the contacts and switching the mapping happen under one lock, so no batch can slip in
// between and start contacts with the old mapping. The count is read first because EndAll empties
// the list.
size_t Forwarder::ChangeMapping(const TouchMapping& mapping) {
    std::lock_guard<std::mutex> guard(lock);
    const size_t ended = tracker.Contacts().size();
    tracker.EndAll(clock(), EndReason::DisplayChange);
    tracker.SetMapping(mapping);
    ++displayChanges;
    return ended;
}

void Forwarder::SetObserver(std::function<void(const ContactEvent&)> observer) {
    std::lock_guard<std::mutex> guard(lock);
    tracker.SetObserver(std::move(observer));
}

// One lock covers all the copies, so the figures belong to the same moment. The injection field
// keeps its defaults here.
ForwarderStats Forwarder::Stats() const {
    std::lock_guard<std::mutex> guard(lock);
    ForwarderStats stats;
    stats.counters = tracker.Counters();
    stats.contactsDown = tracker.Contacts().size();
    stats.latency = latency;
    stats.recentLatency = recentLatency;
    stats.displayChanges = displayChanges;
    return stats;
}

std::vector<ContactView> Forwarder::Contacts() const {
    std::lock_guard<std::mutex> guard(lock);
    return tracker.Contacts();
}

LatencyStats Forwarder::TakeRecentLatency() {
    std::lock_guard<std::mutex> guard(lock);
    return std::exchange(recentLatency, LatencyStats{});
}

// Shows recentLatency, so the stats must be taken before TakeRecentLatency resets it. A line that
// would outgrow the buffer is cut by snprintf.
std::string StatusLine(const ForwarderStats& stats) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "reports %llu | batches %llu | frames %llu | down %zu | refused %llu | "
                  "skipped %llu | latency %.2f ms (max %.2f)",
                  static_cast<unsigned long long>(stats.counters.reports),
                  static_cast<unsigned long long>(stats.counters.batches),
                  static_cast<unsigned long long>(stats.counters.frames), stats.contactsDown,
                  static_cast<unsigned long long>(stats.Refused()),
                  static_cast<unsigned long long>(stats.counters.skippedContacts),
                  stats.recentLatency.MeanMs(), stats.recentLatency.maxMs);
    return text;
}

// With no injection notes and 2 contacts released, the line ends in " (2 contacts on the surface
// lifted after the release delay)"; with neither, the brackets are left out.
std::string SummaryLine(const ForwarderStats& stats) {
    std::string notes = InjectionNotes(stats.injection);
    const uint64_t released = stats.counters.touchingReleasedBySilence;
    if (released > 0)
        notes += (notes.empty() ? "" : ", ") + std::to_string(released) +
                 (released == 1 ? " contact" : " contacts") +
                 " on the surface lifted after the release delay";
    return "forwarded: " + std::to_string(stats.counters.reports) + " reports, " +
           std::to_string(stats.counters.batches) + " batches, " +
           std::to_string(stats.counters.frames) + " frames, " + std::to_string(stats.Refused()) +
           " refused" + (notes.empty() ? "" : " (" + notes + ")");
}

// Zero counts are left out. One refused frame, one refused call and one skipped contact give "2
// frames and table operations the injector answered false, 1 contact skipped (every pointer id in
// use)".
std::string ForwardingProblems(const ForwarderStats& stats) {
    std::string text;
    const auto add = [&text](uint64_t n, const char* one, const char* many) {
        if (n == 0)
            return;
        text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + (n == 1 ? one : many);
    };
    add(stats.injection.dropped,
        "frame dropped by the injector (the system did not take it within the injector's bounds)",
        "frames dropped by the injector (the system did not take them within the injector's "
        "bounds)");
    add(stats.counters.refusedFrames + stats.counters.refusedCalls,
        "frame or table operation the injector answered false",
        "frames and table operations the injector answered false");
    add(stats.counters.skippedContacts, "contact skipped (every pointer id in use)",
        "contacts skipped (every pointer id in use)");
    add(stats.counters.refusedHandOvers, "hand-over the thread pool refused",
        "hand-overs the thread pool refused");
    return text;
}

} // namespace tavik::host
