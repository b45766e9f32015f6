/*
 * Turns contact events into timed lines of text and adds where the system received each pointer.
 * Event only queues, under the lock; Flush takes the queue and writes it, and Positions flushes
 * first, so that earlier events come before its line. The lock covers the queue alone: the
 * received positions and the misplaced count are used without it, so Flush and Positions must not
 * run at the same time.
 */
#include "demo/Trace.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tavik::demo {

namespace {

using host::ContactEvent;
using host::ContactEventKind;
using host::EndReason;
using host::ScreenPoint;

std::string ReasonText(EndReason reason, double releaseAfterMs) {
    char text[64];
    switch (reason) {
    case EndReason::Absent:
        return "  (absent from the frame)";
    case EndReason::Silence:
        std::snprintf(text, sizeof text, "  (no report for %g ms)", releaseAfterMs);
        return text;
    case EndReason::Shutdown:
        return "  (forwarder stopped)";
    case EndReason::DisplayChange:
        return "  (display changed)";
    case EndReason::None:
        break;
    }
    return "";
}

std::string Point(const ScreenPoint& p) {
    return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")";
}

} // namespace

// Hover and HoverMove can share a word because Event drops HoverMove before it is queued.
const char* TraceWord(ContactEventKind kind) {
    switch (kind) {
    case ContactEventKind::Hover:
    case ContactEventKind::HoverMove:
        return "hover";
    case ContactEventKind::Down:
        return "down";
    case ContactEventKind::Move:
        return "move";
    case ContactEventKind::Lift:
        return "lift";
    case ContactEventKind::Up:
        return "up";
    case ContactEventKind::Leave:
        return "leave";
    case ContactEventKind::Skip:
        return "skip";
    }
    return "?";
}

Trace::Trace(std::function<void(const std::string&)> sink, double startMs,
             double releaseAfter, SystemFrameRecord* frames)
    : write(std::move(sink)), start(startMs), releaseAfterMs(releaseAfter), system(frames) {}

void Trace::Event(const ContactEvent& e) {
    if (e.kind == ContactEventKind::Move || e.kind == ContactEventKind::HoverMove)
        return;
    std::lock_guard<std::mutex> guard(lock);
    pending.push_back(e);
}

// NewFrames drains, so each frame is applied once, and a later frame overwrites an earlier one.
// Entries stay after a pointer is gone, which lets its up or leave line still show the last place
// received.
void Trace::UpdatePositions() {
    if (system == nullptr)
        return;
    for (const host::SystemFrame& frame : system->NewFrames())
        if (frame.accepted)
            for (const host::SystemContact& c : frame.contacts)
                received[c.pointerId] = ScreenPoint{c.x, c.y};
}

void Trace::Flush() {
    std::vector<ContactEvent> events;
    {
        // Swapped out under the lock, so that waiting for the system and writing lines do not hold
        // up Event.
        std::lock_guard<std::mutex> guard(lock);
        events.swap(pending);
    }
    if (events.empty())
        return;
    UpdatePositions();
    char line[200];
    for (const ContactEvent& e : events) {
        // A skipped contact got no pointer, so its line has neither a pointer id nor a position.
        // Times count from `start`: an event at 1250 with a start of 1000 prints 250 ms.
        if (e.kind == ContactEventKind::Skip)
            std::snprintf(line, sizeof line, "%8.0f ms  skip   sensor %3d: every pointer id in use",
                          e.timeMs - start, e.sensorId);
        else
            std::snprintf(line, sizeof line, "%8.0f ms  %-5s  sensor %3d -> pointer %2d  %s%s",
                          e.timeMs - start, TraceWord(e.kind), e.sensorId, e.pointerId,
                          Where(e.pointerId, e.at).c_str(),
                          ReasonText(e.reason, releaseAfterMs).c_str());
        write(line);
    }
}

void Trace::Positions(double nowMs, const std::vector<host::ContactView>& contacts) {
    Flush();
    if (contacts.empty())
        return;
    // Flush returns before updating when no event was queued, so the positions are brought up to
    // date here as well.
    UpdatePositions();
    char line[64];
    std::snprintf(line, sizeof line, "%8.0f ms        ", nowMs - start);
    std::string text = line;
    for (const host::ContactView& c : contacts)
        text += std::string("  p") + std::to_string(c.pointerId) +
                (c.touching ? " " : " hover ") + Where(c.pointerId, c.at);
    write(text);
}

std::string Trace::Where(int pointerId, const ScreenPoint& asked) {
    const std::string forwarder = Point(asked);
    if (system == nullptr)
        return forwarder;
    const auto found = received.find(static_cast<uint32_t>(pointerId));
    // No accepted frame has carried this pointer id so far.
    if (found == received.end())
        return forwarder + " not received";
    const std::string reached = Point(found->second);
    if (found->second == asked)
        return reached;
    // The injector keeps points one pixel in from the desktop's first column and row: a
    // pixel's difference is that, not a point gone astray.
    if (std::abs(found->second.x - asked.x) > 1 || std::abs(found->second.y - asked.y) > 1) {
        // Counts each printed mismatch, but keeps only the first as an example. Asked (0, 500) and
        // received (1, 500) prints both points without counting; received (3, 500) counts.
        if (misplaced++ == 0)
            firstMisplaced = reached + " for " + forwarder;
    }
    return reached + " asked " + forwarder;
}

} // namespace tavik::demo
