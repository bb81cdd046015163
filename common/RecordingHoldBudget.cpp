/*
 * Keeps one process-wide count of the bytes recordings hold before their disks take them, beside
 * counts per holder and per address group. A Holder's grow goes through charge, which adds the
 * bytes at once when the bound has room and otherwise asks choose for a holder and calls its shed,
 * until the charge fits or no holder can drop anything. shrink and the destructor give bytes back
 * through release. The lists of holders and groups sit under mutex_, and the counts are atomics
 * changed without it, so shed never runs with the lock held.
 */
#include "common/RecordingHoldBudget.h"

#include <algorithm>
#include <cstdio>

#include "common/AddressGroup.h"
#include "common/Log.h"
#include "common/ServerUtil.h"
#include "platform/Clock.h"

namespace {

// A negative figure prints as 0 instead of wrapping to a huge unsigned size.
std::string sizeOf(int64_t bytes) { return ServerUtil::formatSize(static_cast<uint64_t>(std::max<int64_t>(0, bytes))); }

}  // namespace

std::string RecordingHoldBudget::Shedding::reason() const {
    std::string ofGroup;
    // The clause ends in a comma so the sentence runs on into "and of them". An empty group name
    // is the server's own channels.
    if (overShare) {
        ofGroup = "; the recordings of " + (group.empty() ? std::string("the server's own channels") : group) +
                  " hold more than their share of it, " + sizeOf(shareBytes) + ",";
    }
    // snprintf cuts text past 599 characters. The bound is shown shifted by 20: 268435456 bytes
    // gives 256.
    char text[600];
    std::snprintf(text, sizeof(text),
                  "what recordings hold in memory for their disks, %s, has reached its bound of %lld MB (%s)%s and of "
                  "them this one holds the most%s (%s)",
                  sizeOf(usedBytes).c_str(), static_cast<long long>(limitBytes >> 20), kSetting,
                  overShare ? ofGroup.c_str() : ",", waiting ? " without getting to its disk" : "",
                  sizeOf(heldBytes).c_str());
    return text;
}

RecordingHoldBudget::Holder::Holder(RecordingHoldBudget& budget, const std::string& address) : budget_(budget) {
    budget_.list(*this, address);
}

RecordingHoldBudget::Holder::~Holder() {
    // Zeroing the charge first gives the exact amount that its group and the total still count for
    // this holder.
    const int64_t left = charged_.exchange(0);
    budget_.unlist(*this, left);
    // A release of 0 could find the total already at 0 and log the empty line a second time.
    if (left != 0) budget_.release(left);
}

void RecordingHoldBudget::Holder::grow(int64_t bytes) {
    // A zero or negative size charges nothing and never makes room.
    if (bytes > 0) budget_.charge(*this, bytes);
}

void RecordingHoldBudget::Holder::shrink(int64_t bytes) {
    if (bytes <= 0) return;
    // Shrinking takes no lock and never sheds, so it may run under a holder's own lock.
    charged_.fetch_sub(bytes, std::memory_order_relaxed);
    group_->used.fetch_sub(bytes, std::memory_order_relaxed);
    budget_.release(bytes);
}

RecordingHoldBudget::RecordingHoldBudget(int64_t limitBytes) : limit_(limitBytes) {}

int64_t RecordingHoldBudget::share() const {
    const int64_t limit = limit_.load(std::memory_order_relaxed);
    // A quarter of the bound, raised to one recorder's queue and capped at the bound. 256 MB gives
    // 64 MB, 64 MB gives 32 MB, and 16 MB gives 16 MB, the whole bound.
    return std::min(limit, std::max(limit / 4, kRecorderQueueBytes));
}

RecordingHoldBudget& RecordingHoldBudget::shared() {
    // It is never deleted, so holders that end late in the process still find it.
    static RecordingHoldBudget* budget = new RecordingHoldBudget(int64_t{kDefaultLimitMb} << 20);
    return *budget;
}

void RecordingHoldBudget::charge(Holder& asker, int64_t bytes) {
    std::vector<const Holder*> passedOver;
    int64_t used = used_.load(std::memory_order_relaxed);
    for (;;) {
        const int64_t limit = limit_.load(std::memory_order_relaxed);
        if (used + bytes <= limit) {
            // A failed weak compare-exchange reloads used, so the bound is checked again against
            // the fresh figure.
            if (used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed)) break;
            continue;
        }
        Choice choice;
        const std::shared_ptr<Holder> chosen = choose(passedOver, asker, bytes, choice);
        if (!chosen) {
            // None of those it may choose from has anything to drop: what comes is kept all the same.
            used = used_.fetch_add(bytes, std::memory_order_relaxed);
            break;
        }
        reached_.store(true, std::memory_order_relaxed);
        Shedding why;
        why.limitBytes = limit;
        why.usedBytes = used;
        // chosen holds a strong reference, so the holder cannot be destroyed while it sheds.
        why.heldBytes = chosen->charged();
        // This is at least the overrun. With 250 MB used, 10 MB asked and a 256 MB bound, it is 4
        // MB.
        why.wantedBytes = used + bytes - limit;
        why.waiting = choice.waiting;
        why.shareBytes = share();
        // A share equal to the bound, which happens for bounds of 32 MB or less, is not named.
        why.overShare = choice.overShare && why.shareBytes < limit;
        why.group = chosen->group_->name;
        const int64_t dropped = chosen->shed(why);
        if (dropped > 0) {
            dropped_.fetch_add(dropped, std::memory_order_relaxed);
        } else {
            // A holder that dropped nothing is skipped for the rest of this charge, so choose
            // never asks it twice.
            passedOver.push_back(chosen.get());
        }
        used = used_.load(std::memory_order_relaxed);
    }
    asker.charged_.fetch_add(bytes, std::memory_order_relaxed);
    asker.group_->used.fetch_add(bytes, std::memory_order_relaxed);
    const int64_t now = used + bytes;
    int64_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void RecordingHoldBudget::release(int64_t bytes) {
    // fetch_sub returns the figure before the subtraction, so equality means this release brought
    // the total to 0. The line is due only then, and only after the bound was reached.
    if (used_.fetch_sub(bytes, std::memory_order_acq_rel) == bytes && reached_.load(std::memory_order_relaxed)) {
        sayEmptyAgain();
    }
}

void RecordingHoldBudget::sayEmptyAgain() {
    if (!reached_.exchange(false)) return;  // said by another thread that found it empty as well
    // Both are reset so that the next time the bound is reached they count afresh.
    const int64_t peak = peak_.exchange(0);
    const int64_t dropped = dropped_.exchange(0);
    logInfo("recordings hold nothing more in memory for their disks: they held at most %s (%lld bytes) of their bound "
            "of %lld MB (%s), and %s of their oldest media was dropped to stay within it",
            sizeOf(peak).c_str(), static_cast<long long>(peak), static_cast<long long>(limit() >> 20), kSetting,
            sizeOf(dropped).c_str());
}

std::shared_ptr<RecordingHoldBudget::Holder> RecordingHoldBudget::choose(const std::vector<const Holder*>& passedOver,
                                                                         const Holder& asker, int64_t bytes,
                                                                         Choice& choice) {
    // A holder counts as waiting once kWaitingMs have passed since its waitingSinceMs_: one set at
    // 10000 and checked at 12000 waits.
    const int64_t now = platform::realMonotonicMs();
    const int64_t share = this->share();
    std::lock_guard<std::mutex> lock(mutex_);
    // The asking group counts with what it asks: a group that its own charge takes past its share pays for
    // it, not one within its share.
    auto overShare = [&](const Group* group) {
        return group->used.load(std::memory_order_relaxed) + (group == asker.group_ ? bytes : 0) > share;
    };
    bool someOver = false;
    // someOver is fixed for the whole choice. With a 64 MB share, an asking group at 60 MB that
    // asks 8 MB counts as 68 MB and is over.
    for (const auto& entry : groups_) someOver = someOver || overShare(entry.second.get());
    for (;;) {
        Holder* best = nullptr;
        bool bestWaits = false;
        int64_t bestHeld = 0;
        for (Holder* holder : listed_) {
            const int64_t held = holder->charged();
            if (held <= 0 || std::find(passedOver.begin(), passedOver.end(), holder) != passedOver.end()) continue;
            if (someOver && !overShare(holder->group_)) continue;
            const int64_t since = holder->waitingSinceMs_.load(std::memory_order_relaxed);
            const bool waits = since != 0 && now - since >= kWaitingMs;
            // A waiting holder beats any that does not wait. Among equals the larger charge wins,
            // and on a tie the first one found is kept.
            if (best == nullptr || waits > bestWaits || (waits == bestWaits && held > bestHeld)) {
                best = holder;
                bestWaits = waits;
                bestHeld = held;
            }
        }
        // With someOver set, null means no holder of an over-share group can drop, even if holders
        // of other groups could.
        if (best == nullptr) return nullptr;
        // A holder whose end has begun is not taken; it gives back its charge as it ends.
        std::shared_ptr<Holder> chosen = best->weak_from_this().lock();
        if (chosen) {
            choice.waiting = bestWaits;
            choice.overShare = someOver;
            return chosen;
        }
        // The ending holder is taken off now so the next scan skips it. Its destructor's unlist
        // then only settles its group.
        unlistLocked(*best);
    }
}

void RecordingHoldBudget::list(Holder& holder, const std::string& address) {
    std::string name = addressGroup(address);
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<Group>& group = groups_[name];
    if (!group) {
        group = std::make_unique<Group>();
        group->name = std::move(name);
    }
    ++group->holders;
    holder.group_ = group.get();
    // The index lets unlistLocked remove it in constant time.
    holder.listed_ = listed_.size();
    listed_.push_back(&holder);
}

void RecordingHoldBudget::unlist(Holder& holder, int64_t charged) {
    std::lock_guard<std::mutex> lock(mutex_);
    unlistLocked(holder);
    Group& group = *holder.group_;
    group.used.fetch_sub(charged, std::memory_order_relaxed);
    if (--group.holders == 0) {
        // The name is copied first because the key passed to erase must not be the string inside
        // the Group that erase destroys.
        const std::string name = group.name;
        groups_.erase(name);
    }
}

void RecordingHoldBudget::unlistLocked(Holder& holder) {
    // An ending holder may already have been taken off by choose before its destructor gets here.
    if (holder.listed_ == Holder::kNotListed) return;
    // The last holder takes the removed one's slot, so the order of listed_ is not kept. A holder
    // that is itself last is moved onto itself and then popped.
    Holder* last = listed_.back();
    listed_[holder.listed_] = last;
    last->listed_ = holder.listed_;
    listed_.pop_back();
    holder.listed_ = Holder::kNotListed;
}
