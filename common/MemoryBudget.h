#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A bound on the bytes that clients together make the server hold for their input (unfinished messages,
// input held back), charged to the client that holds them. Each client has a Holder, which says how many
// bytes it holds now; beyond its first freeBytes it is charged for them. Besides the whole, the clients of
// one address group (common/AddressGroup.h) are charged at most shareBytes together.
//
// When a charge would pass the whole (or the group's share), the client that gives way is not simply the
// one asking. Of the charged holders (those of the group, when its share is what is full) and the asking
// one, it is first the one that has held unfinished input longest without completing a message (the
// time its Holder was given by setStalledSince), then among equals the one holding the most. A holder so
// chosen other than the asking one is closed (Evict), and what it was charged counts as free from
// then on, so that the asking one takes the room at once; its memory goes back when its client ends on
// its own thread a moment later, and meanwhile it is charged for nothing more. When the asking holder is
// itself the first in that order, it is closed the same way and its charge fails.
//
// Cost: a holder within its free bytes touches nothing shared, and a change that keeps it charged is an
// atomic add or two without a lock. The lock is taken when a holder begins or ends being charged (a few
// times per large message), when a charge does not fit, and when a holder that was charged is let go.
// Whoever makes the budget keeps it until every Holder of it is gone.
//
// Threads: any. The calls on one Holder (hold, setStalledSince, its destruction) never overlap.
class MemoryBudget {
    struct Group;

public:
    // Why a holder was chosen to give way, for its client's log line.
    struct Eviction {
        bool shareFull = false;  // its group's share was full, else the whole budget
        std::string group;       // its address group
        int64_t shareBytes = 0;
        int64_t limitBytes = 0;
        int64_t heldBytes = 0;  // what the holder held when chosen
        int64_t stalledMs = 0;  // how long it had held unfinished input without completing a message
    };

    // What closes a client chosen to give way. Called under the budget's lock, so never after the client's
    // Holder has given its account back (its destructor takes the lock to); it returns what closes the
    // client and logs why, which is run once the lock is let go, on the thread that chose it. The Holder
    // may be gone by then: what it returns holds the client itself.
    using Evict = std::function<std::function<void()>(const Eviction& why)>;

    // One client's account: the client says what it holds; the budget may choose it to give way.
    class Holder {
    public:
        // `address` is the client's address as log lines show it.
        Holder(MemoryBudget& budget, std::string address, Evict evict);
        // Gives back what the holder is charged.
        ~Holder();
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;

        // The client now holds `bytes` in all. False, with nothing more charged, when there is no room for
        // them and this holder gives way (its client has been closed then), or when it was chosen to give
        // way before. Holding less never fails.
        [[nodiscard]] bool hold(int64_t bytes);
        // Since when (platform::nowMs) the client has held unfinished input without completing a
        // message; 0 when it holds none.
        void setStalledSince(int64_t ms) { m_stalledSince.store(ms, std::memory_order_relaxed); }
        // What the holder is charged now, beyond its free bytes.
        int64_t charged() const;
        // It was chosen to give way, and is charged for nothing any more.
        bool evicted() const { return m_charge.load(std::memory_order_acquire) == kEvicted; }

    private:
        friend class MemoryBudget;
        static constexpr int64_t kEvicted = -1;
        static constexpr size_t kNotListed = static_cast<size_t>(-1);

        MemoryBudget& m_budget;
        const std::string m_address;
        const Evict m_evict;
        // Set under the budget's lock when the holder is first charged, and kept to its end.
        Group* m_group = nullptr;
        int64_t m_charged = 0;  // what the holder's own thread last charged
        // What it is charged, kEvicted once chosen: its own thread changes it, a chooser (under the lock)
        // marks it chosen.
        std::atomic<int64_t> m_charge{0};
        std::atomic<int64_t> m_held{0};
        std::atomic<int64_t> m_stalledSince{0};
        size_t m_listed = kNotListed;  // its index in m_listed while charged; the budget's lock
    };

    MemoryBudget(int64_t limitBytes, int64_t shareBytes, int64_t freeBytes);
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    int64_t limit() const { return m_limit; }
    int64_t share() const { return m_share; }
    int64_t freeBytes() const { return m_free; }
    // What the holders are charged in all.
    int64_t used() const { return m_used.load(std::memory_order_relaxed); }

private:
    struct Group {
        std::string name;
        std::atomic<int64_t> used{0};
        int holders = 0;  // holders that were charged and are not gone yet; the lock
    };

    bool charge(Holder& holder, int64_t wanted, int64_t held);
    bool chargeLocked(Holder& holder, int64_t wanted, int64_t held);
    // Adds the bytes to the whole and to the group when both stay within their bounds.
    bool reserve(Group& group, int64_t bytes);
    void giveBack(Group& group, int64_t bytes);
    // The lock is held for these.
    Group& joinGroup(const std::string& address);
    Holder& chooseToGiveWay(Holder& asking, const Group* within) const;
    std::function<void()> evictLocked(Holder& chosen, bool shareFull);
    void list(Holder& holder);
    void unlist(Holder& holder);
    void release(Holder& holder);

    const int64_t m_limit;
    const int64_t m_share;
    const int64_t m_free;
    // On a cache line of its own: every event loop adds to it.
    alignas(64) std::atomic<int64_t> m_used{0};
    mutable std::mutex m_mutex;  // guards m_listed, m_groups and the holders' m_group and m_listed
    std::vector<Holder*> m_listed;  // the holders charged now (not owned: each unlists itself as it goes)
    std::map<std::string, std::unique_ptr<Group>> m_groups;
};
