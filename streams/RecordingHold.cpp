/*
 * Keeps a stream's messages in arrival order, beside a parallel deque of each one's payload size
 * and key-frame flag, until they are taken oldest first. The byte bound (in add) and the budget's
 * sheds both drop from the front through dropOldestLocked. Each change to the held bytes is
 * reported to the budget with grow or shrink outside mutex_.
 */
#include "streams/RecordingHold.h"

#include <algorithm>
#include <utility>

#include "common/Log.h"
#include "media/RTMPMessage.h"

RecordingHold::RecordingHold(RecordingHoldBudget& budget, std::string name, const std::string& address,
                             int64_t maxBytes, int64_t sinceMs)
    : Holder(budget, address), name_(std::move(name)), maxBytes_(maxBytes), sinceMs_(sinceMs) {
    // Nothing it holds reaches a disk before its recording begins.
    setWaitingSince(sinceMs);
}

void RecordingHold::add(std::shared_ptr<RTMPMessage> envelope, bool video, bool keyFrame, int64_t payloadBytes) {
    // A 1000-byte payload costs 1256 against both the bound and the budget.
    const int64_t cost = payloadBytes + kMessageBytes;
    // grow may have a holder shed, and shed takes mutex_, so the charge comes before the lock.
    grow(cost);
    int64_t freed = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        videoSeen_ = videoSeen_ || video;
        messages_.push_back(std::move(envelope));
        entries_.push_back({payloadBytes, keyFrame});
        bytes_ += cost;
        // Past the bound even the message just added can go, when it is the oldest left or comes
        // before the next key frame.
        freed = dropOldestLocked(maxBytes_);
    }
    shrink(freed);
}

std::shared_ptr<RTMPMessage> RecordingHold::takeOldest() {
    std::shared_ptr<RTMPMessage> oldest;
    int64_t freed = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (messages_.empty()) {
            // Once drained, the waiting start set by the constructor is reset to 0.
            setWaitingSince(0);
            return nullptr;
        }
        oldest = std::move(messages_.front());
        // The same cost add charged: payload plus kMessageBytes.
        freed = entries_.front().bytes + kMessageBytes;
        bytes_ -= freed;
        messages_.pop_front();
        entries_.pop_front();
    }
    shrink(freed);
    return oldest;
}

RecordingHold::Dropped RecordingHold::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

int64_t RecordingHold::shed(const RecordingHoldBudget::Shedding& why) {
    int64_t freed = 0;
    bool say = false;
    Dropped now;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int64_t messagesBefore = dropped_.messages;
        // Keeps at most bytes_ minus wantedBytes, so that much goes, and more on up to a key
        // frame. For example, 10000 held and 4000 wanted keeps at most 6000.
        freed = dropOldestLocked(std::max<int64_t>(0, bytes_ - why.wantedBytes));
        // Only the messages dropped by this call are added to forBudget.
        dropped_.forBudget += dropped_.messages - messagesBefore;
        // exchange sets the flag and yields its old value, so only the first shed that frees
        // anything logs.
        say = freed > 0 && !std::exchange(budgetDropSaid_, true);
        now = dropped_;
    }
    shrink(freed);
    if (say) {
        logWarn("recording of %s: %s: the oldest of what was published before its recording began is dropped up to "
                "a key frame, %.1f s (%lld messages, %lld bytes) now; what goes is counted once the recording begins",
                name_.c_str(), why.reason().c_str(), static_cast<double>(now.mediaMs) / 1000,
                static_cast<long long>(now.messages), static_cast<long long>(now.bytes));
    }
    return freed;
}

int64_t RecordingHold::dropOldestLocked(int64_t keepBytes) {
    if (messages_.empty() || bytes_ <= keepBytes) return 0;
    const int64_t firstMs = messages_.front()->getBody()->getTimestamp();
    int64_t lastMs = firstMs;
    // Once over keepBytes, the front message always goes, even when that alone brings bytes_ under
    // it.
    int64_t freed = dropFrontLocked();
    // A stream with video goes on from a key frame: the frames before it would not decode.
    while (!messages_.empty() && (bytes_ > keepBytes || (videoSeen_ && !entries_.front().keyFrame))) {
        lastMs = messages_.front()->getBody()->getTimestamp();
        freed += dropFrontLocked();
    }
    // The span runs from the first dropped message to the first kept one. For example, dropping
    // from 1000 ms with the next kept at 3000 ms adds 2000 ms; if none is kept, the span ends at
    // the last one dropped.
    const int64_t nextMs = messages_.empty() ? lastMs : messages_.front()->getBody()->getTimestamp();
    if (nextMs > firstMs) dropped_.mediaMs += nextMs - firstMs;
    return freed;
}

int64_t RecordingHold::dropFrontLocked() {
    const int64_t cost = entries_.front().bytes + kMessageBytes;
    ++dropped_.messages;
    // Only payload bytes are counted here, while the returned cost also includes kMessageBytes.
    dropped_.bytes += entries_.front().bytes;
    bytes_ -= cost;
    entries_.pop_front();
    messages_.pop_front();
    return cost;
}
