#pragma once

#include "common/DiskWriterPool.h"

#include <string>

namespace testsupport {

// Holds the jobs of the disk writers whose names contain `part` (a test's own folder, say), as a disk
// that does not finish its writes would hold them, until release() or the end of the object: each such
// writer's next job waits on its thread, and the writer's later jobs wait behind it. The programs take
// the same hook from ZELK_TEST_STALLED_WRITES.
class StalledDiskWriters {
public:
    explicit StalledDiskWriters(const std::string& part) { DiskWriterPool::stallWritersNamed(part); }
    ~StalledDiskWriters() { release(); }
    StalledDiskWriters(const StalledDiskWriters&) = delete;
    StalledDiskWriters& operator=(const StalledDiskWriters&) = delete;

    void release() { DiskWriterPool::releaseStalledWriters(); }
};

}  // namespace testsupport
