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

}  // namespace testsupport
