#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The lock file of the record index, shared by the media server and the recording manager: holding an
// exclusive flock on it is holding the index. The file is never deleted (a deleted lock file would let
// two holders lock two different files) and nothing is written to it.
//
namespace record_index_lock_detail {
class FileTry;
}

// The threads of one process queue for the lock file first come, first served, and only the thread
// whose turn it is polls the flock against the other program; when it lets go, the next thread in the
// queue has its turn at once. A flock polled by every thread would not be fair: a thread that lets go
// and asks again straight away takes it before the sleeping pollers look, so a thread could wait behind
// a stream of later arrivals for as long as they keep coming. Between the two programs the lock file is
// polled as before.
//
// The constructor waits without limit: in the queue, then for the flock, retried every 50 ms. After 10 s
// of waiting in all (on platform::nowMs()) it logs an error naming the lock file and its holder (another
// thread of this process, with its name and its step; the process that holds the flock; or, when none
// does, the queued operation whose turn it is and whose tries wait for a disk thread), and again every
// minute while it waits; waiters behind one holder share one such line a minute, which counts them.
// Never on a disk thread (DiskWriterPool): a thread of the pool that waits in the queue is one that the
// queued operations ahead of it may need for their turn. The destructor releases the lock and passes the
// turn on. One thread uses an object. Whatever a waiter's report line does (a throw), its place is given
// up and the queue goes on.
class RecordIndexLock {
public:
    static constexpr int kRetryMs = 50;
    static constexpr int64_t kFirstReportMs = 10000;
    static constexpr int64_t kRepeatReportMs = 60000;

    // `step` says what the thread does with the lock ("finishing the record of live/a (id)"): the reports
    // of those who wait behind it name it.
    RecordIndexLock(const std::string& lockPath, const std::string& step);
    ~RecordIndexLock();
    RecordIndexLock(const RecordIndexLock&) = delete;
    RecordIndexLock& operator=(const RecordIndexLock&) = delete;

    // Runs `operation` with the lock file held, without a thread while it waits: the operation takes its
    // place in the same queue as the threads and, when its turn comes, the lock file is tried every
    // kRetryMs on the paced tasks' timer, each try a short call on the disk threads
    // (DiskWriterPool::calls()) named by the lock file. Once the flock is held the operation runs on that
    // call's thread; then the flock is let go and the turn passed on. Its wait is reported as a thread's
    // is, from the time it was queued. An operation that throws is logged and the queue goes on. Returns
    // at once, from any thread. For the server, whose threads must not wait for the recording manager.
    // `step` says what the operation does ("opening the record of live/a"): the reports of those who wait
    // behind it name it.
    static void whenHeld(const std::string& lockPath, std::string step, std::function<void()> operation);

    // The threads and queued operations of this process that hold the lock file `lockPath` or wait for it
    // (tests follow the queue with it).
    static size_t threadsQueued(const std::string& lockPath);
    // Who holds the lock file for the one whose turn it is: "held by a thread of this process (...)",
    // "held by process 7691 (zelkarchive)", "not held: the operation whose turn it is (...) waits for a
    // disk thread of the lock file's file system", ... as the wait's ERROR lines say it.
    // The lock file is looked at on the caller's thread, with a call on its disk unless an opening of it
    // has told its identity.
    static std::string holder(const std::string& lockPath);
    // holder's answer when it needs no call on the lock file's disk (the queue says it, or an opening of
    // the lock file told its identity, and /proc/locks is read); nothing otherwise. Safe from a thread
    // that must not wait for a disk.
    static std::optional<std::string> holderWithoutDisk(const std::string& lockPath);

    // Test hook: runs on the caller of whenHeld once its operation is queued behind another and before
    // the queue's reporter starts, where a busy machine may pause the caller for as long as it likes; an
    // empty function removes it. Set while no whenHeld runs.
    static void setQueuedHook(std::function<void()> hook);

private:
    class Turn;  // this thread's place in the process's queue

    // The destructor's body lets go of the flock before turn_ passes the turn on.
    std::unique_ptr<record_index_lock_detail::FileTry> file_;
    std::unique_ptr<Turn> turn_;
};
