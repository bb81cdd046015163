/*
 * Orders turns per channel under one shared State: take appends a globally increasing number to
 * the channel's alive deque, and a turn has come when its number is at the front. A Turn's
 * destructor removes its number and runs, outside the lock, the callback stored by waitForTurn for
 * the new front turn, if any. Turns hold the State by shared pointer, so they can end after
 * RecordingTurns is gone. nameSecond keeps a per-channel last second under the same lock.
 */
#include "streams/RecordingTurns.h"

#include "platform/Clock.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

struct RecordingTurns::State {
    struct Channel {
        std::deque<uint64_t> alive;                          // turn numbers, oldest first
        std::map<uint64_t, std::function<void()>> waiting;  // what runs when that turn comes
        // The minimum marks a channel that has not named a second yet.
        int64_t lastNamedSecond = std::numeric_limits<int64_t>::min();
    };

    // What waits for the channel's first turn, when that has come (taken out, to be run unlocked).
    static std::function<void()> comeLocked(Channel& channel) {
        // Only the front turn's callback is taken; later callbacks stay until every turn before
        // them ends.
        if (channel.alive.empty()) return nullptr;
        auto go = channel.waiting.find(channel.alive.front());
        if (go == channel.waiting.end()) return nullptr;
        std::function<void()> run = std::move(go->second);
        channel.waiting.erase(go);
        return run;
    }

    // Forgets the channels that have no turn left and named nothing in this second or later: their next
    // name cannot meet their last one.
    void forgetIdleLocked() {
        const int64_t second = platform::wallNowMs() / 1000;
        for (auto it = channels.begin(); it != channels.end();) {
            const bool idle = it->second.alive.empty() && it->second.lastNamedSecond < second;
            // erase returns the next entry, so the loop walks on without invalidated iterators.
            it = idle ? channels.erase(it) : std::next(it);
        }
    }

    std::mutex mutex;
    std::map<std::string, Channel> channels;  // mutex
    // A single counter for all channels keeps each channel's alive deque in ascending order.
    uint64_t next = 0;                        // mutex
};

class RecordingTurns::Turn {
public:
    Turn(std::shared_ptr<State> state, std::string channel, uint64_t number)
        : state_(std::move(state)), channel_(std::move(channel)), number_(number) {}
    ~Turn() {
        std::function<void()> come;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            auto found = state_->channels.find(channel_);
            if (found == state_->channels.end()) return;
            std::deque<uint64_t>& alive = found->second.alive;
            // A turn may end before earlier ones; the front then stays and nothing runs.
            alive.erase(std::find(alive.begin(), alive.end(), number_));
            // A callback whose turn ends before it came is dropped without running.
            found->second.waiting.erase(number_);
            come = State::comeLocked(found->second);
        }
        // Run with the lock released, so that the callback can call back into these turns without
        // deadlock.
        if (come) come();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    const std::string& channel() const { return channel_; }
    uint64_t number() const { return number_; }

private:
    const std::shared_ptr<State> state_;
    const std::string channel_;
    const uint64_t number_;
};

RecordingTurns::RecordingTurns() : state_(std::make_shared<State>()) {}

RecordingTurns::TurnRef RecordingTurns::take(const std::string& channel) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->forgetIdleLocked();
    const uint64_t number = state_->next++;
    // operator[] creates the channel on its first turn.
    state_->channels[channel].alive.push_back(number);
    return std::make_shared<Turn>(state_, channel, number);
}

bool RecordingTurns::hasCome(const TurnRef& turn) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->channels[turn->channel()].alive.front() == turn->number();
}

bool RecordingTurns::waitForTurn(const TurnRef& turn, std::function<void()> go) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    State::Channel& channel = state_->channels[turn->channel()];
    // Already come: go is not kept, and the caller goes on itself.
    if (channel.alive.front() == turn->number()) return true;
    channel.waiting[turn->number()] = std::move(go);
    return false;
}

int64_t RecordingTurns::nameSecond(const std::string& channel, int64_t second) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    int64_t& last = state_->channels[channel].lastNamedSecond;
    // With last at 100, a call for 100 yields 101 and a call for 105 yields 105; the first call
    // for a channel yields its own second.
    last = std::max(second, last == std::numeric_limits<int64_t>::min() ? second : last + 1);
    return last;
}
