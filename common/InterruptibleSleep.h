#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

// A pause on the platform clock that ends at once when its owner stops, instead of at its next look:
// the owner sets its stop (or clears its running flag) and then calls wake(). One object per stop;
// safe from any thread.
class InterruptibleSleep {
public:
    // Sleeps until platform::nowMs() reaches `deadlineMs` or `stopped` holds; false when it stopped.
    // `stopped` is called with the sleep's lock held.
    bool sleepUntil(int64_t deadlineMs, const std::function<bool()>& stopped);
    // Sleeps until `stopped` holds.
    void sleepUntilStopped(const std::function<bool()>& stopped);
    // Ends every sleep in progress early, to look at its `stopped` again.
    void wake();

private:
    std::mutex mutex_;
    std::condition_variable wake_;  // with mutex_
};
