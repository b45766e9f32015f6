// Fakes for the forwarder's tests: an injector that records what the forwarder asks for, the
// library's own on the strict simulated system, and samples made by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tavik_win32.h>
#include <tavik_win32/sim/ThreadPool.h>
#include <tavik_win32/sim/User32.h>

#include "host/Trajectories.h"
#include "tavik/ITouchInjector.h"
#include "tavik/TouchInjectorWin8.h"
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

// The library's injector, on the strict simulated user32 (the oracle of what Windows refuses),
// behind the forwarder. Flags as a fault, in `problems`, what a careful host must not do: an
// operation the injector answered false, a pointer id outside the forwarder's 0..19, a relative
// move (the forwarder places contacts absolutely), a gap of more than 50 ms by the host's clock
// between frames while it holds contacts (it keeps them alive itself); and, at Release, every
// call the system refused and any pointer it still holds. Release also fills `frames` with every
// call the system received, and lets the library's injector go. Each frame is delivered before
// inject_touches returns, as on an idle, infinitely fast system, so that the system receives
// every frame the host handed over (none waits long enough to merge). Only one lives at a time:
// the factory makes one injector a process.
class StrictInjector : public ITouchInjector {
public:
    explicit StrictInjector(std::function<double()> timeSource)
        : inner(orvo::pc::tavik::TouchInjectorWin8::InitializeWin8TouchInjector()),
          clock(std::move(timeSource)) {
        if (!inner)
            problems.push_back("the library's factory returned no injector");
    }

    bool Release() override {
        if (!inner)
            return false;
        const bool result = inner->Release();
        if (!tavik::sim::WaitForThreadPoolIdle())
            problems.push_back("deliveries did not finish");
        frames.clear();
        for (const auto& call : tavik::sim::TouchInjectionCalls()) {
            if (call.kind != tavik::sim::TouchInjectionCall::Kind::Inject)
                continue;
            host::SystemFrame frame{call.atMs, call.result != FALSE, call.error, {}};
            for (const POINTER_TOUCH_INFO& r : call.contacts)
                frame.contacts.push_back(host::SystemContact{
                    r.pointerInfo.pointerId, r.pointerInfo.pointerFlags,
                    r.pointerInfo.ptPixelLocation.x, r.pointerInfo.ptPixelLocation.y});
            if (!frame.accepted)
                problems.push_back("the system refused a frame with error " +
                                   std::to_string(call.error));
            frames.push_back(std::move(frame));
        }
        if (!tavik::sim::ActiveTouchPointers().empty())
            problems.push_back("the system holds pointers after Release");
        released = true;
        inner.reset();
        return result;
    }

    bool add_touch(int id, int x, int y, bool hover) override {
        if (id < 0 || id >= maxContacts)
            return Fault("add_touch with pointer id " + std::to_string(id) + " beyond 0..19");
        if (!Answered(inner && inner->add_touch(id, x, y, hover), "add_touch", id))
            return false;
        held[id] = false;
        return true;
    }

    bool update_touch(int, int, int, bool) override {
        return Fault("update_touch: the forwarder places contacts absolutely");
    }

    bool update_touch_abs(int id, int x, int y, bool hover) override {
        if (!Answered(inner && inner->update_touch_abs(id, x, y, hover), "update_touch_abs", id))
            return false;
        held[id] = false;
        return true;
    }

    bool remove_touch(int id) override {
        if (!Answered(inner && inner->remove_touch(id), "remove_touch", id))
            return false;
        held[id] = true;
        return true;
    }

    bool inject_touches() override {
        if (!inner || held.empty())
            return inner && inner->inject_touches();
        const double now = clock();
        if (holdingAfterLastFrame && now - lastFrameMs > 50.0)
            Fault("a gap of " + std::to_string(now - lastFrameMs) + " ms between frames");
        const bool result = inner->inject_touches();
        tavik::sim::WaitForThreadPoolIdle();
        for (auto contact = held.begin(); contact != held.end();)
            contact = contact->second ? held.erase(contact) : std::next(contact);
        holdingAfterLastFrame = !held.empty();
        lastFrameMs = now;
        return Answered(result, "inject_touches", -1);
    }

    bool clear_touches() override {
        held.clear();
        holdingAfterLastFrame = false;
        const bool result = Answered(inner && inner->clear_touches(), "clear_touches", -1);
        tavik::sim::WaitForThreadPoolIdle();
        return result;
    }

    std::vector<std::string> problems;
    // Every InjectTouchInput call the system received, filled by Release.
    std::vector<host::SystemFrame> frames;
    bool released = false;
    // The pointers the system holds once the deliveries are done.
    size_t Held() const {
        tavik::sim::WaitForThreadPoolIdle();
        return tavik::sim::ActiveTouchPointers().size();
    }

    static constexpr uint32_t hovering = POINTER_FLAG_UPDATE | POINTER_FLAG_INRANGE;

private:
    static constexpr int maxContacts = 20;

    bool Fault(const std::string& what) {
        problems.push_back(what);
        return false;
    }
    bool Answered(bool result, const char* operation, int id) {
        if (!result)
            Fault(std::string(operation) + (id >= 0 ? " of pointer " + std::to_string(id) : "") +
                  " was answered false");
        return result;
    }

    std::shared_ptr<ITouchInjector> inner;
    std::function<double()> clock;
    // The host's contacts by pointer id: true once it ended them, until its next frame.
    std::map<int, bool> held;
    bool holdingAfterLastFrame = false;
    double lastFrameMs = 0.0;
};

} // namespace tavik::test
