#pragma once

#include <cstdint>
#include <string>

// The lock file of the record index, shared by the media server's threads and the recording manager:
// holding an exclusive flock on it is holding the index. Every holder opens its own descriptor, so a
// second thread of the same process waits like another process does. The file is never deleted (a
// deleted lock file would let two holders lock two different files) and nothing is written to it.
//
// The constructor waits, retrying every 50 ms without limit, until the lock is free; after 10 s of
// waiting (on platform::clock()) it logs an error naming the lock file and the process holding it, and
// again every minute while it waits. The destructor releases the lock. One thread uses an object.
class RecordIndexLock {
public:
    static constexpr int kRetryMs = 50;
    static constexpr int64_t kFirstReportMs = 10000;
    static constexpr int64_t kRepeatReportMs = 60000;

    explicit RecordIndexLock(const std::string& lockPath);
    ~RecordIndexLock();
    RecordIndexLock(const RecordIndexLock&) = delete;
    RecordIndexLock& operator=(const RecordIndexLock&) = delete;

private:
    int fd_ = -1;
};
