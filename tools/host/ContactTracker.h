// Turns the sensor's batches into the injector's contact operations.
//
// Each batch is one complete sensor frame. Per sensor id, the newest sample of the batch counts:
//   new id, touching      add_touch (down)          new id, not touching   add_touch hovering
//   known id, touching    update_touch_abs          known id, not touching update_touch_abs
//                                                   with hover: a finger in range above the
//                                                   surface (the injector lifts a touching
//                                                   contact into hover where it was)
//   known id missing from the frame: remove_touch
// and then one inject_touches. Between batches, OnTick keeps held contacts alive (the system
// cancels injected contacts after 100 ms without a frame) and, when the sensor has gone silent
// for 100 ms, lifts everything, as a stuck finger would otherwise stay down for good.
//
// Sensor ids (0 to 255) map onto a pool of pointer ids 0 .. pointerIds - 1, what the injector was
// initialised for; an id goes back to the pool after the frame that ends its contact. A contact
// that finds the pool empty is skipped for its whole life and counted, never injected in part.
//
// Not thread-safe: the caller serialises OnBatch, OnTick and EndAll (Forwarder does).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "host/TouchMapping.h"
#include "tavik/ITouchInjector.h"
#include "tavik/TouchEvent.h"

namespace tavik::host {

using orvo::pc::tavik::ITouchInjector;
using orvo::pc::tavik::TouchEvent;

// Where samples land (TouchMapping: the target, the orientation, the calibration), and the
// contacts' timing.
struct TrackerSettings : TouchMapping {
    int pointerIds = 20;
    // 40 rather than 50: ticks come about 10 ms apart, so no gap between frames exceeds 50 ms.
    // (The library's injector keeps the system's contacts alive on its own for up to 500 ms
    // after a frame, so a host whose ticks stall for a moment loses nothing.)
    double keepAliveMs = 40.0;
    // How long contacts are held while the sensor is silent before they are lifted (the
    // forwarder's --release-after).
    double silenceMs = 100.0;
};

enum class ContactEventKind {
    Hover,     // a new contact in range above the surface
    Down,      // touched the surface: new, or from hover
    Move,      // moved on the surface
    Lift,      // left the surface, still in range (at the position it left from)
    HoverMove, // moved above the surface
    Up,        // ended while touching
    Leave,     // ended while hovering
    Skip,      // no pointer id was free: this contact is not forwarded
};

enum class EndReason {
    None,
    Absent,   // missing from a complete frame
    Silence,  // no frame from the sensor for the silence period
    Shutdown,      // the forwarder stopped
    DisplayChange, // the display changed, and the system cancelled every injected contact
};

struct ContactEvent {
    double timeMs = 0.0;
    uint64_t contact = 0; // 1, 2, ... in order of arrival: one number per contact's life
    int sensorId = 0;
    int pointerId = -1; // -1 for Skip
    ContactEventKind kind = ContactEventKind::Move;
    EndReason reason = EndReason::None;
    ScreenPoint at;
};

struct ContactView {
    uint64_t contact;
    int sensorId;
    int pointerId;
    bool touching;
    ScreenPoint at;
};

struct TrackerCounters {
    uint64_t batches = 0;
    uint64_t records = 0;
    // Reports that carried the batches' records: four records fit in a report.
    uint64_t reports = 0;
    // inject_touches calls that handed a frame over, and those the injector refused.
    uint64_t frames = 0;
    uint64_t refusedFrames = 0;
    // inject_touches or clear_touches calls that threw std::system_error (an injector that
    // fails when the system's thread pool takes no task; the library's never does, its timer
    // delivers such a frame); their frames wait for the next hand-over.
    uint64_t refusedHandOvers = 0;
    uint64_t keepAlives = 0;
    uint64_t silenceReleases = 0;
    // Contacts on the surface that a silence release lifted: a press the sensor paused on for
    // longer than the release delay, broken into two touches.
    uint64_t touchingReleasedBySilence = 0;
    uint64_t skippedContacts = 0;
    // add_touch, update_touch_abs or remove_touch answered false.
    uint64_t refusedCalls = 0;
};

class ContactTracker {
public:
    ContactTracker(ITouchInjector& injector, TrackerSettings settings);

    // One complete frame's samples, with nothing carried over from the previous batch. An empty
    // batch says nothing about the contacts and changes nothing.
    void OnBatch(const std::vector<TouchEvent>& batch, double nowMs);
    // Keep-alive and silence release; call often (every 10 ms or so) between batches.
    void OnTick(double nowMs);
    // Ends every contact with the injector's clear_touches and forgets them.
    void EndAll(double nowMs, EndReason reason = EndReason::Shutdown);
    // Maps every later sample this way (a display change: EndAll first, with its reason).
    void SetMapping(const TouchMapping& mapping);

    // Called for every change, on the caller's thread, before the frame that carries it is sent.
    void SetObserver(std::function<void(const ContactEvent&)> observer);

    std::vector<ContactView> Contacts() const;
    const TrackerCounters& Counters() const { return counters; }
    const TrackerSettings& Settings() const { return settings; }

private:
    enum class Phase { Touching, Hovering, LiftedInRange };

    struct Contact {
        uint64_t serial;
        uint8_t sensorId;
        int pointerId;
        Phase phase;
        // Where the injector has the contact: a lift into hover leaves it where it touched.
        ScreenPoint at;
        bool ending;
    };

    int TakePointerId();
    void Emit(double nowMs, const Contact& contact, ContactEventKind kind, EndReason reason);
    void Call(bool accepted);
    void SendFrame(double nowMs);
    void End(double nowMs, Contact& contact, EndReason reason);
    void DropEnded();

    ITouchInjector& injector;
    TrackerSettings settings;
    std::function<void(const ContactEvent&)> observer;
    std::vector<Contact> contacts; // in order of arrival, as in the injector's table
    std::vector<bool> pointerInUse;
    std::vector<uint8_t> skipped; // sensor ids whose contact is being skipped
    // OnBatch's scratch, kept so that a steady stream of frames allocates nothing.
    std::vector<const TouchEvent*> newest;
    std::vector<bool> present;
    std::vector<uint8_t> stillSkipped;
    uint64_t nextSerial = 1;
    double lastBatchMs = 0.0;
    double lastFrameMs = 0.0;
    TrackerCounters counters;
};

} // namespace tavik::host
