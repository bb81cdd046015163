#include "common/InterruptibleSleep.h"

#include "platform/Clock.h"

#include <chrono>

bool InterruptibleSleep::sleepUntil(int64_t deadlineMs, const std::function<bool()>& stopped) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopped()) return false;
        const int64_t leftMs = deadlineMs - platform::nowMs();
        if (leftMs <= 0) return true;
        wake_.wait_for(lock, std::chrono::milliseconds(leftMs));
    }
}

void InterruptibleSleep::sleepUntilStopped(const std::function<bool()>& stopped) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, stopped);
}

void InterruptibleSleep::wake() {
    // Taken so that a sleeper is either before its look at `stopped` or already asleep.
    { std::lock_guard<std::mutex> lock(mutex_); }
    wake_.notify_all();
}
