#include "common/DiskWriterPool.h"

#include "common/Log.h"
#include "common/StartThread.h"


#include <atomic>
#include <exception>

namespace {

// Enough that one stalled disk (or a slow merge) leaves threads for every other recording; few enough
// that hundreds of recordings cost a handful of threads.
constexpr int kSharedThreads = 4;

void runGuarded(const DiskWriterPool::Job& job) {
    try {
        job();
    } catch (const std::exception& error) {
        logWarn("DiskWriterPool: a job ended on an error: %s", error.what());
    } catch (...) {
        logWarn("DiskWriterPool: a job ended on an unknown error");
    }
}

}  // namespace

struct DiskWriterPool::Queue {
    struct Entry {
        Job job;
        int64_t bytes = 0;
    };

    std::mutex mutex;
    std::condition_variable idle;
    std::deque<Entry> jobs;        // mutex
    bool scheduled = false;        // mutex: ready on the pool or running
    bool closed = false;           // mutex
    bool dropping = false;         // mutex: waiting for a key frame that fits
    int64_t episodeDropped = 0;    // mutex: jobs dropped since the episode began
    std::atomic<int64_t> queuedBytes{0};  // changed under mutex
    std::atomic<int64_t> dropped{0};
};

DiskWriterPool::DiskWriterPool(int threads, const char* name) {
    startThreads(m_threads, "DiskWriterPool", threads, [this] { run(); });
    for (std::thread& thread : m_threads) nameThread(thread, name);
}

DiskWriterPool::~DiskWriterPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads) thread.join();
}

DiskWriterPool& DiskWriterPool::shared() {
    static DiskWriterPool pool(kSharedThreads, "disk-writers");
    return pool;
}

void DiskWriterPool::makeReady(std::shared_ptr<Queue> queue) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ready.push_back(std::move(queue));
    }
    m_wake.notify_one();
}

void DiskWriterPool::run() {
    std::shared_ptr<Queue> queue;  // the queue whose job this thread ran last, when it has more
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Back to the end of the line: the other writers' turns come first. This thread takes the
            // next turn itself, so no other thread needs waking.
            if (queue) m_ready.push_back(std::move(queue));
            m_wake.wait(lock, [this] { return !m_ready.empty() || m_stopping; });
            if (m_ready.empty()) return;  // stopping, and every queued job has run
            queue = std::move(m_ready.front());
            m_ready.pop_front();
        }
        if (!runNext(*queue)) queue.reset();
    }
}

bool DiskWriterPool::runNext(Queue& queue) {
    Queue::Entry entry;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        entry = std::move(queue.jobs.front());
        queue.jobs.pop_front();
    }
    runGuarded(entry.job);
    entry.job = nullptr;  // what the job holds goes before its writer is seen idle
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.queuedBytes -= entry.bytes;
        if (!queue.jobs.empty()) return true;
        queue.scheduled = false;
    }
    queue.idle.notify_all();
    return false;
}

DiskWriterPool::Writer::Writer(DiskWriterPool& pool, std::string name, int64_t maxQueuedBytes)
    : m_pool(pool), m_name(std::move(name)), m_maxQueuedBytes(maxQueuedBytes), m_queue(std::make_shared<Queue>()) {}

DiskWriterPool::Writer::~Writer() { close(); }

int64_t DiskWriterPool::Writer::queuedBytes() const { return m_queue->queuedBytes.load(); }

int64_t DiskWriterPool::Writer::dropped() const { return m_queue->dropped.load(); }

bool DiskWriterPool::Writer::submit(Job job, int64_t bytes, Item item) {
    Queue& queue = *m_queue;
    bool admitted = false;
    bool ready = false;
    int64_t waiting = -1;  // an episode starts with this many bytes queued
    int64_t resumed = -1;  // an episode ends with this many jobs dropped
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (queue.closed || m_pool.threadCount() == 0) return false;
        const bool fits = queue.queuedBytes + bytes <= m_maxQueuedBytes;
        admitted = item == Item::kKept || (!queue.dropping && fits);
        if (!admitted && !queue.dropping) {
            queue.dropping = true;
            queue.episodeDropped = 0;
            waiting = queue.queuedBytes;
        }
        if (!admitted && item == Item::kKeyFrame && fits) {
            queue.dropping = false;
            resumed = queue.episodeDropped;
            admitted = true;
        }
        if (admitted) {
            queue.queuedBytes += bytes;
            queue.jobs.push_back({std::move(job), bytes});
            ready = !queue.scheduled;
            queue.scheduled = true;
        } else {
            ++queue.episodeDropped;
            ++queue.dropped;
        }
    }
    if (waiting >= 0) {
        logWarn("recording %s: the disk does not keep up (%lld bytes wait); tags are dropped up to the next key frame",
                m_name.c_str(), static_cast<long long>(waiting));
    }
    if (resumed >= 0) {
        logInfo("recording %s: written again; %lld tags were dropped", m_name.c_str(), static_cast<long long>(resumed));
    }
    if (ready) m_pool.makeReady(m_queue);
    return admitted;
}

void DiskWriterPool::Writer::close() {
    Queue& queue = *m_queue;
    std::unique_lock<std::mutex> lock(queue.mutex);
    queue.closed = true;
    queue.idle.wait(lock, [&queue] { return !queue.scheduled; });
}
