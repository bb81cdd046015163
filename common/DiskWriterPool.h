#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The threads that write recordings, time-shift files and HLS files to disk, shared by every stream: however many
// channels record, the process has the pool's threads and no more.
//
// Each file writer (one recording, one channel's time-shift files, one HLS folder) is a Writer: a serial queue of jobs
// on the pool. Its jobs run in the order queued, one at a time, never two at once; the jobs of different
// writers run side by side on as many threads as the pool has. A writer takes turns with the others one
// job at a time, so a busy one does not starve the rest, and a writer with nothing queued holds no
// thread. A disk that stalls holds up the writer whose job waits on it and one thread, not the others.
//
// A writer that goes away (or is closed) leaves the jobs it queued to the pool, which runs them; nobody
// waits for them unless it asks to (closeAndWait). A writer made while an earlier one of the same name
// still has jobs (the next publication of a channel writing the same folder) starts its jobs only after
// those, holding no thread meanwhile, so two writers of one file or folder never write side by side.
//
// A writer's queue is bounded in bytes. While the disk does not keep up, what would pass the bound is
// dropped, and then every item up to the next one the file can go on from (a video key frame) that fits;
// items the rest of the file needs (file headers, decoder configurations) are always queued. An item
// always fits a queue that holds nothing, however large it is. One line is logged when such an episode
// starts and one, with the number of items dropped, when it ends.
//
// The destructor runs the jobs still queued, then joins the threads.
//
// Threads: a Writer's submit, close and closeAndWait from any thread; closeAndWait never from an event
// loop nor from a job of a writer of the same name.
class DiskWriterPool {
public:
    using Job = std::function<void()>;

    // The threads are named `name` (at most 15 characters show), so that a thread list tells the pools
    // apart.
    DiskWriterPool(int threads, const char* name);
    ~DiskWriterPool();
    DiskWriterPool(const DiskWriterPool&) = delete;
    DiskWriterPool& operator=(const DiskWriterPool&) = delete;

    // The pool of the recordings, the time-shift files and the HLS files, started on first use.
    static DiskWriterPool& shared();

    int threadCount() const { return static_cast<int>(m_threads.size()); }
    // Returns once no writer has a job queued or running, or once `limit` has passed: then with the names
    // of the writers that still have (each name once). For the process's stop, which must keep its bound
    // on a disk that does not answer.
    std::vector<std::string> waitUntilWritten(std::chrono::milliseconds limit);

private:
    struct Queue;

public:
    // One file writer's queue.
    class Writer {
    public:
        // What an item means to the bound.
        enum class Item {
            kKept,      // always queued: a file header, a decoder configuration, opening or finishing the file
            kKeyFrame,  // the file may go on from here after a gap
            kOther,     // dropped while an episode lasts
        };

        // `name` (the file or folder written) is what the log lines say, and what orders this writer's
        // jobs after those of an earlier writer of the same name.
        Writer(DiskWriterPool& pool, std::string name, int64_t maxQueuedBytes);
        // Closes the writer (see close).
        ~Writer();
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        // Queues `job`, which writes `bytes` bytes, after the writer's other jobs. False, with the job
        // dropped unrun, when the bound drops it, the writer is closed or the pool has no thread.
        bool submit(Job job, int64_t bytes = 0, Item item = Item::kKept);
        // Takes no more jobs and returns at once: the jobs queued run on the pool. A job that uses its
        // owner must hold what it uses.
        void close();
        // Takes no more jobs and returns once the jobs queued have run and none runs.
        void closeAndWait();

        // The bytes of the jobs queued and not yet run to their end.
        int64_t queuedBytes() const;
        // Jobs dropped to keep the bound, since the writer was made.
        int64_t dropped() const;
        // A job is queued or running (or waits for an earlier writer of the same name).
        bool busy() const;

        // The two lines of an episode of drops, for `name`: its start, with the bytes that wait, and its
        // end, with the number of items dropped. Also for a writer's jobs that drop what the disk refuses.
        static void logDropsStart(const std::string& name, int64_t waitingBytes);
        static void logDropsEnd(const std::string& name, int64_t dropped);

    private:
        DiskWriterPool& m_pool;
        const int64_t m_maxQueuedBytes;
        // Shared with the pool while the writer has jobs, so that its jobs run and end after the writer.
        std::shared_ptr<Queue> m_queue;
    };

private:
    void run();
    void makeReady(std::shared_ptr<Queue> queue);
    // Runs the queue's next job; true when it has more.
    bool runNext(Queue& queue);
    // Orders a new writer's queue after the latest queue of its name while that one has jobs.
    void follow(const std::shared_ptr<Queue>& queue);
    // The queue's earlier writer has run its last job: it goes on (or, with nothing queued, lets its own
    // follower go on in turn).
    void release(std::shared_ptr<Queue> queue);
    // Wakes waitUntilWritten: a queue has run its last job.
    void tellWritten();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_written;
    std::deque<std::shared_ptr<Queue>> m_ready;  // m_mutex: queues with jobs, none running, in turn
    // m_mutex: the latest queue made for each name (expired entries are swept as the map grows).
    std::map<std::string, std::weak_ptr<Queue>> m_latest;
    size_t m_sweepAt = 64;                       // m_mutex: m_latest's size at which it is swept next
    bool m_stopping = false;                     // m_mutex
    std::vector<std::thread> m_threads;
};
