#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The lock file of the record index, shared by the media server and the recording manager: holding an
// exclusive flock on it is holding the index. The file is never deleted (a deleted lock file would let
// two holders lock two different files) and nothing is written to it.
//
// The threads of one process queue for the lock file first come, first served, and only the thread
// whose turn it is polls the flock against the other program; when it lets go, the next thread in the
// queue has its turn at once. A flock polled by every thread would not be fair: a thread that lets go
// and asks again straight away takes it before the sleeping pollers look, so a thread could wait behind
// a stream of later arrivals for as long as they keep coming. Between the two programs the lock file is
// polled as before.
//
// The constructor waits without limit: in the queue, then for the flock, retried every 50 ms. After 10 s
// of waiting in all (on platform::clock()) it logs an error naming the lock file and its holder (another
// thread of this process, with its name, or the process that holds the flock), and again every minute
// while it waits. The destructor releases the lock and passes the turn on. One thread uses an object.
class RecordIndexLock {
public:
    static constexpr int kRetryMs = 50;
    static constexpr int64_t kFirstReportMs = 10000;
    static constexpr int64_t kRepeatReportMs = 60000;

    explicit RecordIndexLock(const std::string& lockPath);
    ~RecordIndexLock();
    RecordIndexLock(const RecordIndexLock&) = delete;
    RecordIndexLock& operator=(const RecordIndexLock&) = delete;

    // The threads of this process that hold the lock file `lockPath` or wait for it (tests follow the
    // queue with it).
    static size_t threadsQueued(const std::string& lockPath);

private:
    class Turn;  // this thread's place in the process's queue

    // Passed on when the member goes, after the destructor's body has let go of the flock.
    std::unique_ptr<Turn> turn_;
    int fd_ = -1;
};
