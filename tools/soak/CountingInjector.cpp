#include "soak/CountingInjector.h"

#include <utility>

namespace tavik::soak {

namespace {

constexpr uint64_t framesPerClear = 1;

} // namespace

CountingInjector::CountingInjector(ITouchInjector& injector,
                                   std::function<void(uint64_t)> handedOver)
    : inner(injector), onHandOver(std::move(handedOver)) {}

void CountingInjector::HandedOver(uint64_t count) {
    const uint64_t total = frames.fetch_add(count) + count;
    if (onHandOver)
        onHandOver(total);
}

bool CountingInjector::Updated(int id, bool hover, bool accepted) {
    if (accepted)
        table[id] = Contact{!hover, false};
    return accepted;
}

std::map<int, bool> CountingInjector::Holding() {
    std::lock_guard<std::mutex> guard(lock);
    std::map<int, bool> holding;
    for (const auto& entry : table)
        if (!entry.second.ending)
            holding[entry.first] = entry.second.touching;
    return holding;
}

bool CountingInjector::Release() {
    std::lock_guard<std::mutex> guard(lock);
    const bool held = !table.empty();
    const bool released = inner.Release();
    table.clear();
    if (held)
        HandedOver(framesPerClear);
    return released;
}

bool CountingInjector::add_touch(int id, int x, int y, bool hover) {
    std::lock_guard<std::mutex> guard(lock);
    return Updated(id, hover, inner.add_touch(id, x, y, hover));
}

bool CountingInjector::update_touch(int id, int dx, int dy, bool hover) {
    std::lock_guard<std::mutex> guard(lock);
    return Updated(id, hover, inner.update_touch(id, dx, dy, hover));
}

bool CountingInjector::update_touch_abs(int id, int x, int y, bool hover) {
    std::lock_guard<std::mutex> guard(lock);
    return Updated(id, hover, inner.update_touch_abs(id, x, y, hover));
}

bool CountingInjector::remove_touch(int id) {
    std::lock_guard<std::mutex> guard(lock);
    const bool accepted = inner.remove_touch(id);
    if (accepted)
        table[id].ending = true;
    return accepted;
}

bool CountingInjector::inject_touches() {
    std::lock_guard<std::mutex> guard(lock);
    const bool accepted = inner.inject_touches();
    if (!accepted || table.empty())
        return accepted;
    for (auto entry = table.begin(); entry != table.end();)
        entry = entry->second.ending ? table.erase(entry) : std::next(entry);
    HandedOver(1);
    return accepted;
}

bool CountingInjector::clear_touches() {
    std::lock_guard<std::mutex> guard(lock);
    const bool accepted = inner.clear_touches();
    if (!accepted || table.empty())
        return accepted;
    table.clear();
    HandedOver(framesPerClear);
    return accepted;
}

} // namespace tavik::soak
