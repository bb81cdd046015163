#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A fixed set of threads for calls that block for seconds or minutes: a question to another program or
// cluster node, a piece the transfer program is cutting, a forwarded admin command. However many clients
// wait at once, the process has the pool's threads and no more; a job that finds every thread busy
// waits in the queue, first come, first run.
//
// Jobs catch their own failures (an escaping exception is logged and the thread goes on). The destructor
// runs the jobs still queued, then joins the threads.
//
// Threads: submit from any thread, a job included.
class BlockingJobPool {
public:
    using Job = std::function<void()>;

    explicit BlockingJobPool(int threads);
    ~BlockingJobPool();
    BlockingJobPool(const BlockingJobPool&) = delete;
    BlockingJobPool& operator=(const BlockingJobPool&) = delete;

    // The pool of the HTTP deliveries and the server's other waits, started on first use.
    static BlockingJobPool& shared();

    // Runs the job on a pool thread; on the calling thread when the pool has none (no thread could be
    // started), so that no job is lost.
    void submit(Job job);

    int threadCount() const { return static_cast<int>(m_threads.size()); }

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;    // m_mutex
    bool m_stopping = false;   // m_mutex
    std::vector<std::thread> m_threads;
};
