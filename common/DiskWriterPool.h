#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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
// A writer's queue is bounded in bytes. While the disk does not keep up, what would pass the bound is
// dropped, and then every item up to the next one the file can go on from (a video key frame) that fits;
// items the rest of the file needs (file headers, decoder configurations) are always queued. One line is
// logged when such an episode starts and one, with the number of items dropped, when it ends.
//
// The destructor runs the jobs still queued, then joins the threads.
//
// Threads: a Writer's submit and close from any thread; close never from a job of the same writer.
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

private:
    struct Queue;

public:
    // One file writer's queue. Its owner keeps it as long as its jobs may use the owner.
    class Writer {
    public:
        // What an item means to the bound.
        enum class Item {
            kKept,      // always queued: a file header, a decoder configuration, opening or finishing the file
            kKeyFrame,  // the file may go on from here after a gap
            kOther,     // dropped while an episode lasts
        };

        // `name` (the file or folder written) is what the log lines say.
        Writer(DiskWriterPool& pool, std::string name, int64_t maxQueuedBytes);
        // Closes the writer (see close).
        ~Writer();
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        // Queues `job`, which writes `bytes` bytes, after the writer's other jobs. False, with the job
        // dropped unrun, when the bound drops it, the writer is closed or the pool has no thread.
        bool submit(Job job, int64_t bytes = 0, Item item = Item::kKept);
        // Takes no more jobs and returns once the jobs queued have run and none runs.
        void close();

        // The bytes of the jobs queued and not yet run to their end.
        int64_t queuedBytes() const;
        // Jobs dropped to keep the bound, since the writer was made.
        int64_t dropped() const;

    private:
        DiskWriterPool& m_pool;
        const std::string m_name;
        const int64_t m_maxQueuedBytes;
        // Shared with the pool while the writer has jobs, so that a job's end may still reach it.
        std::shared_ptr<Queue> m_queue;
    };

private:
    void run();
    void makeReady(std::shared_ptr<Queue> queue);
    // Runs the queue's next job; true when it has more.
    bool runNext(Queue& queue);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Queue>> m_ready;  // m_mutex: queues with jobs, none running, in turn
    bool m_stopping = false;                     // m_mutex
    std::vector<std::thread> m_threads;
};
