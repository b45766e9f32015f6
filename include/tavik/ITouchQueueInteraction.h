// The host's consumer of touch batches.
//
// A reader calls EnqueueTouchEvents synchronously on the thread that runs its PumpData, once per
// batch (the samples of one sensor frame). The vector belongs to the reader and is lent for the
// call only: copy what you keep. The device reader reads the vector again after the call (its
// last sample opens the next batch), so emptying or appending to it changes what it carries over.
//
// DequeueTouchEvents is the other end, for a host whose consumer thread differs from the pumping
// thread: an implementation stores each batch in EnqueueTouchEvents and hands the oldest one out
// here. The library never calls it; an implementation that does nothing works with both readers.
#pragma once

#include <vector>

#include "tavik/Export.h"
#include "tavik/TouchEvent.h"

namespace orvo::pc::tavik {

class TAVIK_API ITouchQueueInteraction {
public:
    ITouchQueueInteraction();
    ITouchQueueInteraction(const ITouchQueueInteraction& other);

    // Receives one batch, on the pumping thread; the vector is lent for the call.
    virtual void EnqueueTouchEvents(std::vector<TouchEvent>& batch) = 0;

    // Moves the oldest stored batch into `batch` (replacing its content) and returns true, or
    // returns false and leaves `batch` alone when none is stored. Must not block; any thread.
    virtual bool DequeueTouchEvents(std::vector<TouchEvent>& batch) = 0;

    virtual ~ITouchQueueInteraction();

    // Copies nothing: the interface has no state.
    ITouchQueueInteraction& operator=(const ITouchQueueInteraction& other);
};

} // namespace orvo::pc::tavik
