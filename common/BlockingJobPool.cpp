#include "common/BlockingJobPool.h"

#include <exception>

#include "common/Log.h"
#include "common/StartThread.h"

namespace {

// Enough for a few slow answers at once (a split being cut, an admin command forwarded, a sign-on
// check); a burst beyond it waits its turn instead of costing a thread per client.
constexpr int kSharedThreads = 8;

void runGuarded(const BlockingJobPool::Job& job) {
    try {
        job();
    } catch (const std::exception& error) {
        logWarn("BlockingJobPool: a job ended on an error: %s", error.what());
    } catch (...) {
        logWarn("BlockingJobPool: a job ended on an unknown error");
    }
}

}  // namespace

BlockingJobPool::BlockingJobPool(int threads) {
    startThreads(m_threads, "BlockingJobPool", threads, [this] { run(); });
}

BlockingJobPool::~BlockingJobPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads) thread.join();
}

BlockingJobPool& BlockingJobPool::shared() {
    static BlockingJobPool pool(kSharedThreads);
    return pool;
}

void BlockingJobPool::submit(Job job) {
    if (m_threads.empty()) {
        runGuarded(job);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void BlockingJobPool::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return !m_jobs.empty() || m_stopping; });
        // Stopping drains the queue first: a queued job was promised to run.
        if (m_jobs.empty()) return;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        runGuarded(job);
        job = nullptr;  // what the job holds goes outside the lock
        lock.lock();
    }
}
