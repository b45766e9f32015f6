// Counts the frames a host hands over to an injector, from the host's side of the calls.
//
// true from inject_touches or clear_touches says "handed over", but also comes for an empty table,
// which hands the host's nothing over. So the table is mirrored by pointer id, as the injector
// keeps it: a contact enters with add_touch, touching or hovering, is marked ending by
// remove_touch (and revived by an update), and leaves with the next frame if ending;
// clear_touches, and Release (which clears), hand over one closing frame of a table that is not
// empty and empty it. (With an empty table the injector may still send the system the end of a
// pointer whose end the system refused; that is its own frame, not the host's.)
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "tavik/ITouchInjector.h"

namespace tavik::soak {

using orvo::pc::tavik::ITouchInjector;

class CountingInjector : public ITouchInjector {
public:
    // `handedOver` runs after every call that handed frames over, with the new total, on the
    // caller's thread and under this object's lock.
    explicit CountingInjector(ITouchInjector& injector,
                              std::function<void(uint64_t)> handedOver = nullptr);

    bool Release() override;
    bool add_touch(int id, int x, int y, bool hover) override;
    bool update_touch(int id, int dx, int dy, bool hover) override;
    bool update_touch_abs(int id, int x, int y, bool hover) override;
    bool remove_touch(int id) override;
    bool inject_touches() override;
    bool clear_touches() override;

    uint64_t FramesHandedOver() const { return frames.load(); }
    // The contacts the host holds, not ending: pointer id -> touching (else hovering).
    std::map<int, bool> Holding();

private:
    void HandedOver(uint64_t count);
    bool Updated(int id, bool hover, bool accepted);

    ITouchInjector& inner;
    std::function<void(uint64_t)> onHandOver;
    std::mutex lock;
    struct Contact {
        bool touching;
        bool ending;
    };
    std::map<int, Contact> table;
    std::atomic<uint64_t> frames{0};
};

} // namespace tavik::soak
