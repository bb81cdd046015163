#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A fixed set of threads for calls that block for seconds or minutes: a question to another program or
// cluster node, a sign-on check, a piece the transfer program is cutting, a forwarded admin command.
// However many clients wait at once, the process has the pool's threads and no more.
//
// Waiting is bounded and shared out: the queue holds at most `maxQueued` jobs (a job beyond it is
// refused, and the client that asked is told the server is busy), and the jobs of one kind run on at
// most half of the threads, so that one slow service (a sign-on service answering in seconds) leaves
// threads for the others. Among the kinds that may run, the job queued first runs first. A client's
// connection has at most one job queued or running (its requests wait on its own line meanwhile), so
// first come, first served is fair between connections.
//
// Jobs catch their own failures (an escaping exception is logged and the thread goes on). The destructor
// runs the jobs still queued, then joins the threads.
//
// Threads: submit from any thread, a job included.
class BlockingJobPool {
public:
    using Job = std::function<void()>;

    // What a job waits for; the kinds share the threads as said above.
    enum class Kind { kSignOn, kClusterNode, kTransferProgram, kCommand, kOther };
    static constexpr size_t kKinds = 5;
    static constexpr size_t kMaxQueuedJobs = 256;

    // `name` names the pool's threads in a thread list (at most 15 characters, which the kernel keeps) and
    // its log lines; a literal, since the pool keeps the pointer.
    BlockingJobPool(int threads, const char* name, size_t maxQueued = kMaxQueuedJobs);
    ~BlockingJobPool();
    BlockingJobPool(const BlockingJobPool&) = delete;
    BlockingJobPool& operator=(const BlockingJobPool&) = delete;

    // The pool of the HTTP and RTSP deliveries' waits and of RTMP sign-on checks ("client-waits" in a thread
    // list), started on first use and kept for the process (see PacedTaskPool::shared).
    static BlockingJobPool& shared();

    // Queues the job; false, with the job dropped unrun, when the queue is full or the pool has no
    // thread (none could be started).
    [[nodiscard]] bool submit(Job job, Kind kind = Kind::kOther);

    int threadCount() const { return static_cast<int>(m_threads.size()); }
    // Jobs waiting for a thread (tests).
    size_t queuedJobs();
    // Jobs queued or running (tests: whether the work asked of the pool is done).
    size_t unfinishedJobs();

private:
    struct Queued {
        Job job;
        Kind kind;
    };

    void run();
    // Under the lock: the oldest queued job whose kind may take another thread, or end().
    std::deque<Queued>::iterator nextRunnable();

    const char* const m_name;
    const size_t m_maxQueued;
    int m_kindLimit = 1;  // threads one kind may hold at once
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Queued> m_jobs;                   // m_mutex, in the order queued
    std::array<int, kKinds> m_running{};         // m_mutex, per kind
    bool m_stopping = false;                     // m_mutex
    std::vector<std::thread> m_threads;
};
