#pragma once

#include "platform/Clock.h"

#include <atomic>
#include <cstdint>

// A clock that only moves when the test says so, readable from the stream's threads while the test
// thread moves it.
class ThreadSafeManualClock : public platform::Clock {
public:
    int64_t monotonicMs() const override { return monotonic_; }
    int64_t wallMs() const override { return 1'700'000'000'000 + monotonic_; }
    void advanceMs(int64_t ms) { monotonic_ += ms; }

private:
    std::atomic<int64_t> monotonic_{10'000'000'000};
};
