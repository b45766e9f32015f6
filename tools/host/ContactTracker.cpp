/*
 * Turns complete sensor frames into add, update and remove calls on the injector, followed by one
 * inject_touches. OnBatch reduces a batch to its newest sample per sensor id, matches those
 * against the contacts it holds and ends the ones that did not come back; OnTick fills the time
 * between batches. Both end contacts in a fixed order: End marks the contact, SendFrame sends the
 * frame, and DropEnded then frees the pointer id. EndAll takes a shorter way and clears the
 * injector's table at once.
 */
#include "host/ContactTracker.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "host/Gesture.h"

namespace tavik::host {

namespace {

bool Contains(const std::vector<uint8_t>& ids, uint8_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

// A negative pointerIds is taken as 0, since the cast to size_t would turn it into a huge pool
// size. With an empty pool, new contacts are skipped.
ContactTracker::ContactTracker(ITouchInjector& target, TrackerSettings chosen)
    : injector(target), settings(chosen),
      pointerInUse(static_cast<size_t>(std::max(chosen.pointerIds, 0)), false) {}

void ContactTracker::SetObserver(std::function<void(const ContactEvent&)> callback) {
    observer = std::move(callback);
}

std::vector<ContactView> ContactTracker::Contacts() const {
    std::vector<ContactView> views;
    for (const Contact& c : contacts)
        views.push_back(
            ContactView{c.serial, c.sensorId, c.pointerId, c.phase == Phase::Touching, c.at});
    return views;
}

// Hands out the lowest free id and marks it taken; -1 means the pool is empty. DropEnded frees ids
// by walking contacts, so a caller that takes an id without adding its contact there has to free
// it itself.
int ContactTracker::TakePointerId() {
    for (size_t id = 0; id < pointerInUse.size(); ++id) {
        if (!pointerInUse[id]) {
            pointerInUse[id] = true;
            return static_cast<int>(id);
        }
    }
    return -1;
}

void ContactTracker::Emit(double nowMs, const Contact& contact, ContactEventKind kind,
                          EndReason reason) {
    if (observer)
        observer(ContactEvent{nowMs, contact.serial, contact.sensorId, contact.pointerId, kind,
                              reason, contact.at});
}

void ContactTracker::Call(bool accepted) {
    if (!accepted)
        ++counters.refusedCalls;
}

void ContactTracker::SendFrame(double nowMs) {
    try {
        if (injector.inject_touches())
            ++counters.frames;
        else
            ++counters.refusedFrames;
    } catch (const std::system_error&) {
        // The thread pool took no task; the frame stays queued and goes with the next one.
        ++counters.refusedHandOvers;
    }
    // Set after a refused or failed hand-over too, so OnTick waits another keepAliveMs before the
    // next keep-alive instead of trying on the next tick.
    lastFrameMs = nowMs;
}

void ContactTracker::End(double nowMs, Contact& contact, EndReason reason) {
    Call(injector.remove_touch(contact.pointerId));
    Emit(nowMs, contact,
         contact.phase == Phase::Touching ? ContactEventKind::Up : ContactEventKind::Leave, reason);
    // The contact stays in the list until DropEnded, so callers can loop over contacts while
    // ending them, and its pointer id stays taken while the frame is sent.
    contact.ending = true;
}

// The injector sends an ended contact once more, in the frame after remove_touch; only then may
// its pointer id serve another contact.
void ContactTracker::DropEnded() {
    for (const Contact& c : contacts)
        if (c.ending)
            pointerInUse[static_cast<size_t>(c.pointerId)] = false;
    contacts.erase(
        std::remove_if(contacts.begin(), contacts.end(), [](const Contact& c) { return c.ending; }),
        contacts.end());
}

void ContactTracker::OnBatch(const std::vector<TouchEvent>& batch, double nowMs) {
    ++counters.batches;
    if (batch.empty())
        return;
    counters.records += batch.size();
    // Rounds up to whole reports: with four records to a report, 5 records give (5 + 3) / 4 = 2.
    counters.reports += (batch.size() + recordsPerReport - 1) / recordsPerReport;
    lastBatchMs = nowMs;

    // A frame cut short leaves its samples before the next frame's in the same batch, so an id
    // may come twice: the later sample is the newer one.
    newest.clear();
    for (const TouchEvent& sample : batch) {
        auto same = std::find_if(newest.begin(), newest.end(),
                                 [&](const TouchEvent* seen) { return seen->id == sample.id; });
        if (same == newest.end())
            newest.push_back(&sample);
        else
            *same = &sample;
    }

    // Entry i says whether contact i was in this frame. A contact added below pushes onto both
    // lists, or the loop that ends absent contacts would read past the end of present.
    present.assign(contacts.size(), false);
    stillSkipped.clear();
    for (const TouchEvent* sample : newest) {
        const ScreenPoint at = settings.Map(sample->x, sample->y);
        auto known = std::find_if(contacts.begin(), contacts.end(),
                                  [&](const Contact& c) { return c.sensorId == sample->id; });
        if (known != contacts.end()) {
            Contact& c = *known;
            present[static_cast<size_t>(known - contacts.begin())] = true;
            if (sample->touching) {
                Call(injector.update_touch_abs(c.pointerId, at.x, at.y, false));
                const bool wasTouching = c.phase == Phase::Touching;
                c.phase = Phase::Touching;
                c.at = at;
                Emit(nowMs, c, wasTouching ? ContactEventKind::Move : ContactEventKind::Down,
                     EndReason::None);
            } else if (c.phase == Phase::Touching) {
                Call(injector.update_touch_abs(c.pointerId, at.x, at.y, true));
                c.phase = Phase::LiftedInRange;
                Emit(nowMs, c, ContactEventKind::Lift, EndReason::None);
            } else {
                Call(injector.update_touch_abs(c.pointerId, at.x, at.y, true));
                c.phase = Phase::Hovering;
                c.at = at;
                Emit(nowMs, c, ContactEventKind::HoverMove, EndReason::None);
            }
            continue;
        }
        // An id seen again is carried over into stillSkipped, which replaces the list below. An id
        // missing from the frame drops out, so its next appearance is tried as a new contact.
        if (Contains(skipped, sample->id)) {
            stillSkipped.push_back(sample->id);
            continue;
        }
        Contact fresh{nextSerial++,
                      sample->id,
                      TakePointerId(),
                      sample->touching ? Phase::Touching : Phase::Hovering,
                      at,
                      false};
        if (fresh.pointerId < 0) {
            ++counters.skippedContacts;
            stillSkipped.push_back(sample->id);
            Emit(nowMs, fresh, ContactEventKind::Skip, EndReason::None);
            continue;
        }
        // After a refused add, the pointer id goes straight back and the sensor id is not put on
        // the skip list, so the next frame with that id tries again under a new serial.
        if (!injector.add_touch(fresh.pointerId, at.x, at.y, !sample->touching)) {
            ++counters.refusedCalls;
            pointerInUse[static_cast<size_t>(fresh.pointerId)] = false;
            continue;
        }
        contacts.push_back(fresh);
        present.push_back(true);
        Emit(nowMs, fresh, sample->touching ? ContactEventKind::Down : ContactEventKind::Hover,
             EndReason::None);
    }
    skipped.swap(stillSkipped);

    for (size_t i = 0; i < contacts.size(); ++i)
        if (!present[i])
            End(nowMs, contacts[i], EndReason::Absent);

    // Contacts ended just above are still in the list, so a frame that holds nothing but removals
    // is sent too.
    if (!contacts.empty())
        SendFrame(nowMs);
    DropEnded();
}

void ContactTracker::OnTick(double nowMs) {
    // Keep-alive frames and empty batches do not move lastBatchMs, so they cannot put off the
    // release. With silenceMs at 100 and the last samples at 500, it comes on the first tick at
    // 600 or later.
    if (nowMs - lastBatchMs >= settings.silenceMs) {
        skipped.clear();
        if (contacts.empty())
            return;
        for (Contact& c : contacts) {
            counters.touchingReleasedBySilence += c.phase == Phase::Touching ? 1 : 0;
            End(nowMs, c, EndReason::Silence);
        }
        ++counters.silenceReleases;
        SendFrame(nowMs);
        DropEnded();
        return;
    }
    if (contacts.empty() || nowMs - lastFrameMs < settings.keepAliveMs)
        return;
    // A contact lifted into hover would otherwise be sent as lifted again, an up for a pointer
    // that is no longer down: hover it where it is.
    for (Contact& c : contacts) {
        if (c.phase == Phase::LiftedInRange) {
            Call(injector.update_touch_abs(c.pointerId, c.at.x, c.at.y, true));
            c.phase = Phase::Hovering;
        }
    }
    ++counters.keepAlives;
    SendFrame(nowMs);
}

void ContactTracker::EndAll(double nowMs, EndReason reason) {
    for (Contact& c : contacts)
        Emit(nowMs, c, c.phase == Phase::Touching ? ContactEventKind::Up : ContactEventKind::Leave,
             reason);
    try {
        injector.clear_touches();
    } catch (const std::system_error&) {
        ++counters.refusedHandOvers;
    }
    contacts.clear();
    skipped.clear();
    std::fill(pointerInUse.begin(), pointerInUse.end(), false);
}

void ContactTracker::SetMapping(const TouchMapping& mapping) {
    // Assigns the TouchMapping part alone; pointerIds, keepAliveMs and silenceMs keep their
    // values.
    static_cast<TouchMapping&>(settings) = mapping;
}

} // namespace tavik::host
