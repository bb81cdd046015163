#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// Counts the pieces of work that may still use an object after its owner has let go of it (a step on a
// pool that was stopped without waiting, a job queued on the disk writers): each captures a token and
// lets go of it as it is destroyed, so deferred deletion keeps the object while any token is left
// (BaseObject::isHeld); and the server's stop waits, within a limit, for the connections that hold one
// until their last data is sent. Work that is dropped unrun lets go of its token as its callback is
// destroyed, so nothing is waited for in vain.
//
// Threads: every call from any thread; the waits never from an event loop.
class HoldCount {
public:
    HoldCount();
    HoldCount(const HoldCount&) = delete;
    HoldCount& operator=(const HoldCount&) = delete;

    // A token, held until every copy of it is let go of.
    std::shared_ptr<void> token();
    bool held() const;
    // Returns once no token is left: for an owner that deletes the object at once.
    void waitUntilReleased();
    // The same within `limit`: true once no token is left, false when the limit passed first.
    bool waitFor(std::chrono::milliseconds limit);

private:
    struct State {
        std::mutex mutex;
        std::condition_variable released;
        int tokens = 0;  // mutex
    };
    const std::shared_ptr<State> state_;
};
