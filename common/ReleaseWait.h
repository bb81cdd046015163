#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// Waits until every copy of a token has been let go of: each piece of work the waiter waits for keeps
// a copy (its callback captures one) and lets go of it when done; work that is dropped unrun lets go of
// it as its callback is destroyed, so nothing is waited for in vain.
//
// Threads: token() and waitFor on the waiter's thread; copies are let go of on any thread.
class ReleaseWait {
public:
    ReleaseWait();
    ReleaseWait(const ReleaseWait&) = delete;
    ReleaseWait& operator=(const ReleaseWait&) = delete;

    // A copy of the token; none after waitFor.
    std::shared_ptr<void> token() const { return token_; }
    // Lets go of the waiter's own copy and waits until no copy is left (true) or `limit` has passed.
    bool waitFor(std::chrono::milliseconds limit);

private:
    struct State {
        std::mutex mutex;
        std::condition_variable released;
        bool allReleased = false;  // mutex
    };
    std::shared_ptr<State> state_;
    std::shared_ptr<void> token_;
};
