#pragma once

#include <atomic>

// The holders of an object that its owner frees by letting go rather than by deleting: counted holders
// (CountedRef: retain, release) and the owner's own hold, until ownerLetsGo. Whichever lets go last, the
// owner or a holder, is told so and frees the object then, at once, not after a delay: what ended keeps
// no memory once nothing uses it.
//
// Threads: every call from any thread; ownerLetsGo once.
class OwnedCount {
public:
    void retain() { m_count.fetch_add(kHolderShare, std::memory_order_relaxed); }
    // True when this was the last hold: the caller frees the object.
    [[nodiscard]] bool release() {
        return m_count.fetch_sub(kHolderShare, std::memory_order_acq_rel) == kHolderShare;
    }
    [[nodiscard]] bool ownerLetsGo() {
        return m_count.fetch_sub(kOwnerShare, std::memory_order_acq_rel) == kOwnerShare;
    }
    // Whether a counted holder holds it (the owner's hold aside).
    bool held() const { return m_count.load(std::memory_order_acquire) >= kHolderShare; }

private:
    // Each holder adds kHolderShare; the owner holds kOwnerShare until it lets go.
    static constexpr int kOwnerShare = 1;
    static constexpr int kHolderShare = 2;
    std::atomic<int> m_count{kOwnerShare};
};
