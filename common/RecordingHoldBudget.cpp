#include "common/RecordingHoldBudget.h"

#include <algorithm>
#include <cstdio>

#include "common/Log.h"
#include "common/ServerUtil.h"
#include "platform/Clock.h"

namespace {

std::string sizeOf(int64_t bytes) { return ServerUtil::formatSize(static_cast<uint64_t>(std::max<int64_t>(0, bytes))); }

}  // namespace

std::string RecordingHoldBudget::Shedding::reason() const {
    char text[400];
    std::snprintf(text, sizeof(text),
                  "what recordings hold in memory for their disks, %s, has reached its bound of %lld MB (%s), and of "
                  "them this one holds the most%s (%s)",
                  sizeOf(usedBytes).c_str(), static_cast<long long>(limitBytes >> 20), kSetting,
                  waiting ? " without getting to its disk" : "", sizeOf(heldBytes).c_str());
    return text;
}

RecordingHoldBudget::Holder::Holder(RecordingHoldBudget& budget) : budget_(budget) { budget_.list(*this); }

RecordingHoldBudget::Holder::~Holder() {
    budget_.unlist(*this);
    const int64_t left = charged_.exchange(0);
    if (left != 0) budget_.release(left);
}

void RecordingHoldBudget::Holder::grow(int64_t bytes) {
    if (bytes > 0) budget_.charge(*this, bytes);
}

void RecordingHoldBudget::Holder::shrink(int64_t bytes) {
    if (bytes <= 0) return;
    charged_.fetch_sub(bytes, std::memory_order_relaxed);
    budget_.release(bytes);
}

RecordingHoldBudget::RecordingHoldBudget(int64_t limitBytes) : limit_(limitBytes) {}

RecordingHoldBudget& RecordingHoldBudget::shared() {
    static RecordingHoldBudget* budget = new RecordingHoldBudget(int64_t{kDefaultLimitMb} << 20);
    return *budget;
}

void RecordingHoldBudget::charge(Holder& asker, int64_t bytes) {
    std::vector<const Holder*> passedOver;
    int64_t used = used_.load(std::memory_order_relaxed);
    for (;;) {
        const int64_t limit = limit_.load(std::memory_order_relaxed);
        if (used + bytes <= limit) {
            if (used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed)) break;
            continue;
        }
        bool waiting = false;
        const std::shared_ptr<Holder> chosen = choose(passedOver, waiting);
        if (!chosen) {
            // Nothing anyone may drop: what comes is kept all the same.
            used = used_.fetch_add(bytes, std::memory_order_relaxed);
            break;
        }
        reached_.store(true, std::memory_order_relaxed);
        Shedding why;
        why.limitBytes = limit;
        why.usedBytes = used;
        why.heldBytes = chosen->charged();
        why.wantedBytes = used + bytes - limit;
        why.waiting = waiting;
        const int64_t dropped = chosen->shed(why);
        if (dropped > 0) {
            dropped_.fetch_add(dropped, std::memory_order_relaxed);
        } else {
            passedOver.push_back(chosen.get());
        }
        used = used_.load(std::memory_order_relaxed);
    }
    asker.charged_.fetch_add(bytes, std::memory_order_relaxed);
    const int64_t now = used + bytes;
    int64_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void RecordingHoldBudget::release(int64_t bytes) {
    if (used_.fetch_sub(bytes, std::memory_order_acq_rel) == bytes && reached_.load(std::memory_order_relaxed)) {
        sayEmptyAgain();
    }
}

void RecordingHoldBudget::sayEmptyAgain() {
    if (!reached_.exchange(false)) return;  // said by another thread that found it empty as well
    const int64_t peak = peak_.exchange(0);
    const int64_t dropped = dropped_.exchange(0);
    logInfo("recordings hold nothing more in memory for their disks: they held at most %s (%lld bytes) of their bound "
            "of %lld MB (%s), and %s of their oldest media was dropped to stay within it",
            sizeOf(peak).c_str(), static_cast<long long>(peak), static_cast<long long>(limit() >> 20), kSetting,
            sizeOf(dropped).c_str());
}

std::shared_ptr<RecordingHoldBudget::Holder> RecordingHoldBudget::choose(const std::vector<const Holder*>& passedOver,
                                                                         bool& waiting) {
    const int64_t now = platform::realMonotonicMs();
    std::lock_guard<std::mutex> lock(mutex_);
    for (;;) {
        Holder* best = nullptr;
        bool bestWaits = false;
        int64_t bestHeld = 0;
        for (Holder* holder : listed_) {
            const int64_t held = holder->charged();
            if (held <= 0 || std::find(passedOver.begin(), passedOver.end(), holder) != passedOver.end()) continue;
            const int64_t since = holder->waitingSinceMs_.load(std::memory_order_relaxed);
            const bool waits = since != 0 && now - since >= kWaitingMs;
            if (best == nullptr || waits > bestWaits || (waits == bestWaits && held > bestHeld)) {
                best = holder;
                bestWaits = waits;
                bestHeld = held;
            }
        }
        if (best == nullptr) return nullptr;
        // A holder whose end has begun is not taken; it gives back its charge as it ends.
        std::shared_ptr<Holder> chosen = best->weak_from_this().lock();
        if (chosen) {
            waiting = bestWaits;
            return chosen;
        }
        unlistLocked(*best);
    }
}

void RecordingHoldBudget::list(Holder& holder) {
    std::lock_guard<std::mutex> lock(mutex_);
    holder.listed_ = listed_.size();
    listed_.push_back(&holder);
}

void RecordingHoldBudget::unlist(Holder& holder) {
    std::lock_guard<std::mutex> lock(mutex_);
    unlistLocked(holder);
}

void RecordingHoldBudget::unlistLocked(Holder& holder) {
    if (holder.listed_ == Holder::kNotListed) return;
    Holder* last = listed_.back();
    listed_[holder.listed_] = last;
    last->listed_ = holder.listed_;
    listed_.pop_back();
    holder.listed_ = Holder::kNotListed;
}
