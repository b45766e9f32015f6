// What the library's injector says of a session: its counts, which a host judges a session by
// (never by the log's lines).
//
// Every frame the forwarder hands over ends as accepted (after retries or not) or dropped, or is
// still queued while the session runs; refusals by the system's error codes, restarts and the
// injector's own keep-alive frames are there to tell what happened on the way.
#pragma once

#include <cstdint>
#include <string>

#include "tavik/ITouchInjector.h"

namespace tavik::host {

struct InjectionCounts {
    uint64_t handedOver = 0;
    uint64_t accepted = 0;
    uint64_t acceptedAfterRetry = 0;
    uint64_t dropped = 0;
    uint64_t restarts = 0;
    uint64_t restartsRefused = 0;
    uint64_t refusedNotReady = 0;
    uint64_t refusedTimeout = 0;
    uint64_t refusedInvalidParameter = 0;
    uint64_t refusedOther = 0;
    uint64_t keepAlives = 0;
    uint64_t callsAccepted = 0;

    uint64_t Refusals() const {
        return refusedNotReady + refusedTimeout + refusedInvalidParameter + refusedOther;
    }
    // Handed over and neither accepted nor dropped yet.
    uint64_t Queued() const {
        return handedOver > accepted + dropped ? handedOver - accepted - dropped : 0;
    }
};

// The counts of the library's injector (a TouchInjectorWin8); all zero for any other injector.
// Lock-free: may be read from any thread while the session runs.
InjectionCounts CountsOf(const orvo::pc::tavik::ITouchInjector& injector);

// "1 frame accepted after a retry, 2 refusals (not ready 2), 1 restart": what the system did on
// the way, for the summary; empty when nothing happened.
std::string InjectionNotes(const InjectionCounts& counts);

} // namespace tavik::host
