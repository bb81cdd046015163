/*
 * Token counting over a State shared by the HoldCount and every token's deleter: token() raises
 * the count, the last copy of a token lowers it and wakes all waiters, and held and both waits
 * read the count under the State's mutex.
 */
#include "common/HoldCount.h"

HoldCount::HoldCount() : state_(std::make_shared<State>()) {}

std::shared_ptr<void> HoldCount::token() {
    std::shared_ptr<State> state = state_;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        ++state->tokens;
    }
    // The deleter's own copy of state keeps the State alive even when the HoldCount is destroyed
    // before its last token.
    return std::shared_ptr<void>(state.get(), [state](void*) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            --state->tokens;
        }
        state->released.notify_all();
    });
}

bool HoldCount::held() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->tokens > 0;
}

void HoldCount::waitUntilReleased() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->released.wait(lock, [this] { return state_->tokens == 0; });
}

bool HoldCount::waitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->released.wait_for(lock, limit, [this] { return state_->tokens == 0; });
}
