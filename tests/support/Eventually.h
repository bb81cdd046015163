#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Waits until `condition` holds, polling, for at most `limit` of real time (generous, so that a loaded
// machine running the tests side by side does not make them fail); returns the final answer.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Waits until `done` holds for as long as the work it waits for goes on: `progress` (a measure that
// changes while the work moves, such as the bytes written so far) must change within every
// `idleLimit`, and the whole wait ends at `limit`. For work that a loaded machine may stretch far beyond
// any fixed time, while a hang still fails within `idleLimit`. Returns the final answer of `done`.
template <class Condition, class Progress>
bool eventuallyWhileProgressing(Condition done, Progress progress,
                                std::chrono::milliseconds idleLimit = std::chrono::seconds(60),
                                std::chrono::milliseconds limit = std::chrono::minutes(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto idleDeadline = std::chrono::steady_clock::now() + idleLimit;
    auto measured = progress();
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        const auto latest = progress();
        if (latest != measured) {
            measured = latest;
            idleDeadline = now + idleLimit;
        }
        if (now >= idleDeadline || now >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace testsupport
