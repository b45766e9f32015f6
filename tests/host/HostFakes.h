// Fakes for the forwarder's tests: injectors that record what the forwarder asks for, and
// samples made by hand.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <tavik_win32.h>

#include "host/Trajectories.h"
#include "tavik/ITouchInjector.h"
#include "tavik/TouchEvent.h"

namespace tavik::test {

using orvo::pc::tavik::ITouchInjector;
using orvo::pc::tavik::TouchEvent;

// A sample of sensor `id` at (x, y) in sensor units.
inline TouchEvent Sample(uint8_t id, bool touching, double x, double y, double timestamp = 0.0) {
    return TouchEvent{id, touching, timestamp, x, y, 0.01, 0.01, 0.5, 328, 328, 64};
}

// Writes every call as a line ("add 0 250,500 hover", "move 0 300,500", "remove 0", "frame",
// "clear", "release") and answers true.
class RecordingInjector : public ITouchInjector {
public:
    explicit RecordingInjector(std::function<void(const std::string&)> sink = nullptr)
        : shared(std::move(sink)) {}

    bool Release() override { return Note("release"); }
    bool add_touch(int id, int x, int y, bool hover) override {
        return Note("add " + Where(id, x, y, hover));
    }
    bool update_touch(int id, int dx, int dy, bool hover) override {
        return Note("move by " + Where(id, dx, dy, hover));
    }
    bool update_touch_abs(int id, int x, int y, bool hover) override {
        return Note("move " + Where(id, x, y, hover));
    }
    bool remove_touch(int id) override { return Note("remove " + std::to_string(id)); }
    bool inject_touches() override { return Note("frame"); }
    bool clear_touches() override { return Note("clear"); }

    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(calls, {});
    }

private:
    static std::string Where(int id, int x, int y, bool hover) {
        return std::to_string(id) + " " + std::to_string(x) + "," + std::to_string(y) +
               (hover ? " hover" : "");
    }
    bool Note(const std::string& call) {
        if (shared)
            shared(call);
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
        return true;
    }

    std::function<void(const std::string&)> shared;
    std::mutex lock;
    std::vector<std::string> calls;
};

// Keeps the injector's contact table with its pointer flags, as the library's injector does, and
// records each frame it would send. Flags as a fault, in `problems`, whatever the system would
// refuse or a careful host must not do: a pointer id outside the injector's twenty or already in
// use, a contact changed after it ended, a touch-down moved away before it was sent (it would
// never reach the system), a lift sent twice, more than twenty records in a frame, and a gap of
// more than 50 ms between frames while contacts are held (the system cancels them at 100).
class StrictInjector : public ITouchInjector {
public:
    explicit StrictInjector(std::function<double()> timeSource) : clock(std::move(timeSource)) {}

    bool Release() override {
        clear_touches();
        released = true;
        return true;
    }

    bool add_touch(int id, int x, int y, bool hover) override {
        if (id < 0 || id >= maxContacts)
            return Fault("add_touch with pointer id " + std::to_string(id) + " beyond 0..19");
        if (Find(id) != nullptr)
            return Fault("add_touch with pointer id " + std::to_string(id) + " in use");
        table.push_back(Entry{id, hover ? hovering : pendingDown, x, y, true});
        return true;
    }

    bool update_touch(int, int, int, bool) override {
        return Fault("update_touch: the forwarder places contacts absolutely");
    }

    bool update_touch_abs(int id, int x, int y, bool hover) override {
        Entry* e = Find(id);
        if (e == nullptr || Ended(*e))
            return Fault("update_touch_abs of pointer " + std::to_string(id) +
                         ", which is not held");
        if (e->unsent && !hover && e->flags == pendingDown)
            Fault("pointer " + std::to_string(id) + " moved before its touch-down was sent");
        if (hover) {
            if ((e->flags & POINTER_FLAG_INCONTACT) != 0) {
                e->flags = liftedInRange;
            } else {
                e->flags = hovering;
                e->x = x;
                e->y = y;
            }
        } else {
            e->flags = (e->flags & POINTER_FLAG_INCONTACT) != 0 ? inContact : pendingDown;
            e->x = x;
            e->y = y;
        }
        return true;
    }

    bool remove_touch(int id) override {
        Entry* e = Find(id);
        if (e == nullptr || Ended(*e))
            return Fault("remove_touch of pointer " + std::to_string(id) + ", which is not held");
        e->flags = (e->flags & POINTER_FLAG_INCONTACT) != 0 ? lifted : hoverEnding;
        return true;
    }

    bool inject_touches() override {
        if (table.empty())
            return true;
        const double now = clock();
        if (table.size() > static_cast<size_t>(maxContacts))
            Fault("a frame of " + std::to_string(table.size()) + " records");
        if (heldAfterLastFrame && now - lastFrameMs > 50.0)
            Fault("a gap of " + std::to_string(now - lastFrameMs) + " ms between frames");
        host::SystemFrame frame{now, true, 0, {}};
        for (const Entry& e : table) {
            if (e.flags == liftedInRange && WasLiftedInRange(e.id))
                Fault("pointer " + std::to_string(e.id) + " sent its lift twice");
            frame.contacts.push_back(
                host::SystemContact{static_cast<uint32_t>(e.id), e.flags, e.x, e.y});
        }
        frames.push_back(frame);
        for (Entry& e : table) {
            e.unsent = false;
            if (e.flags == pendingDown)
                e.flags = inContact;
        }
        table.erase(
            std::remove_if(table.begin(), table.end(),
                           [](const Entry& e) { return (e.flags & POINTER_FLAG_INRANGE) == 0; }),
            table.end());
        heldAfterLastFrame = !table.empty();
        lastFrameMs = now;
        return true;
    }

    bool clear_touches() override {
        if (!table.empty()) {
            const double now = clock();
            for (uint32_t flags :
                 {lifted, hoverEnding, POINTER_FLAG_CANCELED | POINTER_FLAG_UPDATE}) {
                host::SystemFrame frame{now, true, 0, {}};
                for (const Entry& e : table)
                    frame.contacts.push_back(
                        host::SystemContact{static_cast<uint32_t>(e.id), flags, e.x, e.y});
                frames.push_back(frame);
            }
        }
        table.clear();
        heldAfterLastFrame = false;
        return true;
    }

    std::vector<std::string> problems;
    std::vector<host::SystemFrame> frames;
    bool released = false;
    size_t Held() const { return table.size(); }

    static constexpr uint32_t pendingDown =
        POINTER_FLAG_DOWN | POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT;
    static constexpr uint32_t inContact =
        POINTER_FLAG_UPDATE | POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT;
    static constexpr uint32_t hovering = POINTER_FLAG_UPDATE | POINTER_FLAG_INRANGE;
    static constexpr uint32_t liftedInRange = POINTER_FLAG_UP | POINTER_FLAG_INRANGE;
    static constexpr uint32_t lifted = POINTER_FLAG_UP;
    static constexpr uint32_t hoverEnding = POINTER_FLAG_UPDATE;

private:
    struct Entry {
        int id;
        uint32_t flags;
        int x;
        int y;
        bool unsent;
    };

    static constexpr int maxContacts = 20;

    Entry* Find(int id) {
        for (Entry& e : table)
            if (e.id == id)
                return &e;
        return nullptr;
    }
    static bool Ended(const Entry& e) { return (e.flags & POINTER_FLAG_INRANGE) == 0; }
    bool WasLiftedInRange(int id) const {
        if (frames.empty())
            return false;
        for (const host::SystemContact& c : frames.back().contacts)
            if (static_cast<int>(c.pointerId) == id)
                return c.pointerFlags == liftedInRange;
        return false;
    }
    bool Fault(const std::string& what) {
        problems.push_back(what);
        return false;
    }

    std::function<double()> clock;
    std::vector<Entry> table;
    bool heldAfterLastFrame = false;
    double lastFrameMs = 0.0;
};

} // namespace tavik::test
