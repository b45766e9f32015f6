// Waits for another thread's doing without a time the test relies on.
#pragma once

#include <chrono>
#include <thread>

namespace tavik::test {

// Yields until `done()` holds: true then, false after 10 s of real time. The time is a guard
// against a step that never comes (which fails the test instead of hanging it), not a timing.
template <typename Done> bool Eventually(Done done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace tavik::test
