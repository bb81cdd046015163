/*
 * Turns the last release of a shared token into a wake-up: the token's deleter sets a flag under
 * the mutex and notifies, and waitFor waits on that flag.
 */
#include "common/ReleaseWait.h"

ReleaseWait::ReleaseWait() : state_(std::make_shared<State>()) {
    std::shared_ptr<State> state = state_;
    token_ = std::shared_ptr<void>(state.get(), [state](void*) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->allReleased = true;
        }
        state->released.notify_all();
    });
}

bool ReleaseWait::waitFor(std::chrono::milliseconds limit) {
    // Without this reset, the waiter's own copy would keep the token alive, and every wait would
    // run to its limit.
    token_.reset();
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->released.wait_for(lock, limit, [this] { return state_->allReleased; });
}
