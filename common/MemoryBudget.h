#pragma once

#include <atomic>
#include <cstdint>

// A bound on the bytes that many holders together may keep of memory that clients make the server hold
// (unfinished messages, input held back), besides the bound each holder has of its own: a holder takes
// what it is about to hold and gives it back when it lets go. Taking and giving back are one atomic add
// each, with no lock, so that they may sit on a path taken for every message. Whoever makes the budget
// owns it and keeps it until every holder has given everything back.
//
// Threads: any.
class MemoryBudget {
public:
    explicit MemoryBudget(int64_t limitBytes) : m_limit(limitBytes) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Takes the bytes when the total stays within the limit; false, with nothing taken, when it would
    // pass it. Two holders that take at once near the limit may both be refused.
    [[nodiscard]] bool take(int64_t bytes) {
        const int64_t before = m_used.fetch_add(bytes, std::memory_order_relaxed);
        if (before + bytes <= m_limit) return true;
        m_used.fetch_sub(bytes, std::memory_order_relaxed);
        return false;
    }
    void giveBack(int64_t bytes) { m_used.fetch_sub(bytes, std::memory_order_relaxed); }

    int64_t limit() const { return m_limit; }
    int64_t used() const { return m_used.load(std::memory_order_relaxed); }

private:
    const int64_t m_limit;
    // On a cache line of its own: every event loop adds to it.
    alignas(64) std::atomic<int64_t> m_used{0};
};
