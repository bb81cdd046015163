#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

// A bound on the memory that copies of files take (the open-file caches' copies of the files read
// often): a copy is charged what it maps (OpenedFile::copyFootprint: its size in whole pages, huge ones
// for a large copy) before it is made, and given back when its last holder lets go of it, a reply still
// sending it included, so that what is charged is what the copies hold in memory, whatever their sizes.
//
// Threads: any. A charge may outlive the budget.
class CopyBudget {
public:
    // The process's budget: 256 MiB, small beside a server's memory and the page cache the files are read
    // from, room for the popular short clips and pages of a site; a file above a quarter of it (64 MiB) is
    // never copied, so that four files at least share it and one film does not push out the rest.
    static CopyBudget& process();

    explicit CopyBudget(int64_t limitBytes);
    CopyBudget(const CopyBudget&) = delete;
    CopyBudget& operator=(const CopyBudget&) = delete;

    // Whether a copy charged `bytes` may be made at all: no more than a quarter of the budget.
    bool admits(int64_t bytes) const { return bytes <= m_limit / 4; }
    // `bytes` charged until the last copy of the result is let go; null, with nothing charged, when they do
    // not fit beside what is charged now.
    std::shared_ptr<void> charge(int64_t bytes);
    int64_t limit() const { return m_limit; }
    // What is charged now.
    int64_t used() const { return m_used->load(std::memory_order_relaxed); }

private:
    const int64_t m_limit;
    // Shared with the charges, which may outlive the budget.
    const std::shared_ptr<std::atomic<int64_t>> m_used;
};
