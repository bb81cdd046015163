#include "common/BlockingJobPool.h"

#include <algorithm>
#include <exception>

#include "common/Log.h"
#include "common/StartThread.h"

namespace {

// Enough for a few slow answers at once (a split being cut, an admin command forwarded, a sign-on
// check); a burst beyond it waits its turn instead of costing a thread per client.
constexpr int kSharedThreads = 8;

void runGuarded(const char* pool, const BlockingJobPool::Job& job) {
    try {
        job();
    } catch (const std::exception& error) {
        logWarn("%s: a job ended on an error: %s", pool, error.what());
    } catch (...) {
        logWarn("%s: a job ended on an unknown error", pool);
    }
}

}  // namespace

BlockingJobPool::BlockingJobPool(int threads, const char* name, size_t maxQueued)
    : m_name(name), m_maxQueued(maxQueued) {
    startThreads(m_threads, name, threads, [this] { run(); });
    m_kindLimit = std::max(1, threadCount() / 2);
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
    static BlockingJobPool* const pool = new BlockingJobPool(kSharedThreads, "client-waits");
    return *pool;
}

bool BlockingJobPool::submit(Job job, Kind kind) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_threads.empty() || m_stopping || m_jobs.size() >= m_maxQueued) return false;
        m_jobs.push_back(Queued{std::move(job), kind});
    }
    m_wake.notify_one();
    return true;
}

size_t BlockingJobPool::queuedJobs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jobs.size();
}

size_t BlockingJobPool::unfinishedJobs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t running = 0;
    for (const int count : m_running) running += static_cast<size_t>(count);
    return m_jobs.size() + running;
}

std::deque<BlockingJobPool::Queued>::iterator BlockingJobPool::nextRunnable() {
    // Stopping drains the queue whatever the kinds: a queued job was promised to run.
    if (m_stopping) return m_jobs.begin();
    return std::find_if(m_jobs.begin(), m_jobs.end(), [this](const Queued& queued) {
        return m_running[static_cast<size_t>(queued.kind)] < m_kindLimit;
    });
}

void BlockingJobPool::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return nextRunnable() != m_jobs.end() || (m_stopping && m_jobs.empty()); });
        if (m_jobs.empty()) return;
        const auto next = nextRunnable();
        Job job = std::move(next->job);
        const auto kind = static_cast<size_t>(next->kind);
        m_jobs.erase(next);
        ++m_running[kind];
        lock.unlock();
        runGuarded(m_name, job);
        job = nullptr;  // what the job holds goes outside the lock
        lock.lock();
        --m_running[kind];
        // A job of this kind may have waited for the thread this one held.
        m_wake.notify_all();
    }
}
