#pragma once

#include "common/DiskWriterPool.h"
#include "tests/support/Eventually.h"
#include "tests/support/Gate.h"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Holds every thread of the shared disk writers in a job, as a disk that does not finish its writes
// would, until release() or the end of the object. `stalled()` says whether every thread is held.
class StalledDiskWriters {
public:
    StalledDiskWriters() {
        DiskWriterPool& pool = DiskWriterPool::shared();
        for (int n = 0; n < pool.threadCount(); ++n) {
            // Names of their own: writers of one name take turns, and each of these holds a thread.
            writers_.push_back(
                std::make_unique<DiskWriterPool::Writer>(pool, "stalled disk " + std::to_string(n), 1 << 20));
            (void)writers_.back()->submit([this] { disk_.pass(); });
        }
        stalled_ = eventually([&] { return disk_.arrivals() == pool.threadCount(); });
    }
    ~StalledDiskWriters() { release(); }
    StalledDiskWriters(const StalledDiskWriters&) = delete;
    StalledDiskWriters& operator=(const StalledDiskWriters&) = delete;

    bool stalled() const { return stalled_; }
    void release() {
        disk_.open();
        writers_.clear();
    }

private:
    Gate disk_;
    std::vector<std::unique_ptr<DiskWriterPool::Writer>> writers_;
    bool stalled_ = false;
};

}  // namespace testsupport
