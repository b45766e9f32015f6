// The injector of synthetic touches.
//
// Obtain one from TouchInjectorWin8::InitializeWin8TouchInjector. Every operation may be called
// from any thread and returns false when the injector is not initialised (or a contact is
// refused). Positions are screen pixels. Nothing reaches the system until inject_touches, and
// true from inject_touches or clear_touches means "handed over for delivery", not "accepted".
#pragma once

#include "tavik/Export.h"

namespace orvo::pc::tavik {

class TAVIK_API ITouchInjector {
public:
    ITouchInjector();
    ITouchInjector(const ITouchInjector& other);

    // Ends all contacts, then destroys the injector.
    virtual ~ITouchInjector();
    // Ends all contacts and disables the injector for good; always true.
    virtual bool Release() = 0;
    // Adds a contact at (x, y), on the surface or hovering; false if `id` is present.
    virtual bool add_touch(int id, int x, int y, bool hover) = 0;
    // Moves a contact by (dx, dy); false if `id` is absent.
    virtual bool update_touch(int id, int dx, int dy, bool hover) = 0;
    // Moves a contact to (x, y); false if `id` is absent.
    virtual bool update_touch_abs(int id, int x, int y, bool hover) = 0;
    // Marks a contact to be ended by the next frame; false if `id` is absent.
    virtual bool remove_touch(int id) = 0;
    // Sends the whole contact table as one frame.
    virtual bool inject_touches() = 0;
    // Ends all contacts at once and empties the table.
    virtual bool clear_touches() = 0;

    // Copies nothing: the interface has no state.
    ITouchInjector& operator=(const ITouchInjector& other);
};

} // namespace orvo::pc::tavik
