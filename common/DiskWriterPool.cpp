#include "common/DiskWriterPool.h"

#include "common/Log.h"
#include "common/StartThread.h"


#include <algorithm>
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

    explicit Queue(std::string writerName) : name(std::move(writerName)) {}

    // A job queued or running. Under mutex.
    bool hasWork() const { return scheduled || !jobs.empty(); }

    const std::string name;
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<Entry> jobs;        // mutex
    bool scheduled = false;        // mutex: ready on the pool or running
    bool closed = false;           // mutex
    bool awaiting = false;         // mutex: an earlier writer of the name still has jobs
    std::shared_ptr<Queue> follower;  // mutex: the next writer of the name, which waits for this one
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
    std::shared_ptr<Queue> follower;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.queuedBytes -= entry.bytes;
        if (!queue.jobs.empty()) return true;
        queue.scheduled = false;
        follower = std::move(queue.follower);
    }
    queue.idle.notify_all();
    release(std::move(follower));
    tellWritten();
    return false;
}

void DiskWriterPool::release(std::shared_ptr<Queue> queue) {
    while (queue) {
        std::shared_ptr<Queue> next;
        bool ready = false;
        {
            std::lock_guard<std::mutex> lock(queue->mutex);
            queue->awaiting = false;
            ready = !queue->jobs.empty();
            if (ready) {
                queue->scheduled = true;
            } else {
                next = std::move(queue->follower);
            }
        }
        if (ready) {
            makeReady(std::move(queue));
            return;
        }
        queue = std::move(next);
    }
}

void DiskWriterPool::tellWritten() {
    { std::lock_guard<std::mutex> lock(m_mutex); }  // a waiter checks the queues under it: no lost wake-up
    m_written.notify_all();
}

void DiskWriterPool::follow(const std::shared_ptr<Queue>& queue) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_latest.size() >= m_sweepAt) {
        for (auto entry = m_latest.begin(); entry != m_latest.end();) {
            entry = entry->second.expired() ? m_latest.erase(entry) : std::next(entry);
        }
        m_sweepAt = std::max<size_t>(64, 2 * m_latest.size());
    }
    std::weak_ptr<Queue>& latest = m_latest[queue->name];
    if (std::shared_ptr<Queue> previous = latest.lock()) {
        std::lock_guard<std::mutex> previousLock(previous->mutex);
        // The latest of its name has no follower yet; one that waits itself passes the wait on.
        if (previous->hasWork() || previous->awaiting) {
            previous->follower = queue;
            queue->awaiting = true;  // not shared with anyone yet
        }
    }
    latest = queue;
}

std::vector<std::string> DiskWriterPool::waitUntilWritten(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        std::vector<std::string> writing;
        for (const auto& entry : m_latest) {
            const std::shared_ptr<Queue> queue = entry.second.lock();
            if (!queue) continue;
            std::lock_guard<std::mutex> queueLock(queue->mutex);
            if (queue->hasWork() || queue->awaiting) writing.push_back(entry.first);
        }
        if (writing.empty() || m_written.wait_until(lock, deadline) == std::cv_status::timeout) return writing;
    }
}

DiskWriterPool::Writer::Writer(DiskWriterPool& pool, std::string name, int64_t maxQueuedBytes)
    : m_pool(pool), m_maxQueuedBytes(maxQueuedBytes), m_queue(std::make_shared<Queue>(std::move(name))) {
    m_pool.follow(m_queue);
}

DiskWriterPool::Writer::~Writer() { close(); }

int64_t DiskWriterPool::Writer::queuedBytes() const { return m_queue->queuedBytes.load(); }

int64_t DiskWriterPool::Writer::dropped() const { return m_queue->dropped.load(); }

bool DiskWriterPool::Writer::busy() const {
    std::lock_guard<std::mutex> lock(m_queue->mutex);
    return m_queue->hasWork();
}

bool DiskWriterPool::Writer::submit(Job job, int64_t bytes, Item item) {
    Queue& queue = *m_queue;
    bool admitted = false;
    bool ready = false;
    int64_t waiting = -1;  // an episode starts with this many bytes queued
    int64_t resumed = -1;  // an episode ends with this many jobs dropped
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (queue.closed || m_pool.threadCount() == 0) return false;
        // Whatever its size, an item fits an empty queue: a bound below one item (a long segment of a
        // high rate) must not keep every one of them from the disk.
        const bool fits = queue.queuedBytes == 0 || queue.queuedBytes + bytes <= m_maxQueuedBytes;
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
            ready = !queue.scheduled && !queue.awaiting;
            if (ready) queue.scheduled = true;
        } else {
            ++queue.episodeDropped;
            ++queue.dropped;
        }
    }
    if (waiting >= 0) logDropsStart(queue.name, waiting);
    if (resumed >= 0) logDropsEnd(queue.name, resumed);
    if (ready) m_pool.makeReady(m_queue);
    return admitted;
}

void DiskWriterPool::Writer::logDropsStart(const std::string& name, int64_t waitingBytes) {
    logWarn("recording %s: the disk does not keep up (%lld bytes wait); tags are dropped up to the next key frame",
            name.c_str(), static_cast<long long>(waitingBytes));
}

void DiskWriterPool::Writer::logDropsEnd(const std::string& name, int64_t dropped) {
    logInfo("recording %s: written again; %lld tags were dropped", name.c_str(), static_cast<long long>(dropped));
}

void DiskWriterPool::Writer::close() {
    std::lock_guard<std::mutex> lock(m_queue->mutex);
    m_queue->closed = true;
}

void DiskWriterPool::Writer::closeAndWait() {
    Queue& queue = *m_queue;
    std::unique_lock<std::mutex> lock(queue.mutex);
    queue.closed = true;
    queue.idle.wait(lock, [&queue] { return !queue.hasWork(); });
}
