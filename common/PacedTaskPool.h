#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

// A small fixed set of threads that run paced work when it is due: the players of on-demand files
// read what they need next and queue it, then ask to run again once that has become due. However many
// players there are, the process has the pool's threads and no more; the threads may read files (the
// network workers never do).
//
// A task is a step function: it returns how many milliseconds later it wants to run again, or a
// negative value when it is done. Each task runs on one pool thread at a time, never on two at once.
//
// The pool keeps each task by a counted reference (PacedTask). Cancel is the task's end for its owner:
// when it returns, the step is not running and never runs again (it waits for a step in progress on
// another thread to finish), so the owner may then destroy what the step used. A cancel from inside the
// task's own step marks it and returns at once.
//
// Threads: schedule, wake and cancel from any thread. A step that throws ends its task (logged).
class PacedTaskPool {
public:
    using Step = std::function<int64_t()>;

    // One task: created by schedule, held by its owner and, while it waits or runs, by the pool.
    class Task {
    public:
        explicit Task(Step step) : m_step(std::move(step)) {}

    private:
        friend class PacedTaskPool;
        std::mutex m_mutex;
        std::condition_variable m_idle;
        Step m_step;               // m_mutex (reset once cancelled or done)
        bool m_cancelled = false;  // m_mutex
        bool m_running = false;    // m_mutex
        std::thread::id m_runner;  // m_mutex, while m_running
    };
    using TaskRef = std::shared_ptr<Task>;

    explicit PacedTaskPool(int threads);
    ~PacedTaskPool();
    PacedTaskPool(const PacedTaskPool&) = delete;
    PacedTaskPool& operator=(const PacedTaskPool&) = delete;

    // The pool of the on-demand players, started on first use with a few threads.
    static PacedTaskPool& shared();

    // Runs `step` after `delayMs` (0: as soon as a thread is free) and then as it asks.
    [[nodiscard]] TaskRef schedule(Step step, int64_t delayMs = 0);
    // See the class comment. Null is ignored.
    void cancel(const TaskRef& task);

    int threadCount() const { return static_cast<int>(m_threads.size()); }
    // Tasks waiting for their time (tests).
    size_t waitingTasks();
    // Threads inside a step right now (tests: whether clients that wait hold the pool's threads).
    int busyThreads() const { return m_busy.load(); }

private:
    struct Entry {
        int64_t due;
        uint64_t order;  // first scheduled, first run among equal times
        TaskRef task;
        bool operator>(const Entry& other) const {
            return due != other.due ? due > other.due : order > other.order;
        }
    };

    void run();
    void enqueue(const TaskRef& task, int64_t due);
    void runStep(const TaskRef& task);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> m_queue;  // m_mutex
    uint64_t m_order = 0;   // m_mutex
    bool m_stopping = false;  // m_mutex
    std::atomic<int> m_busy{0};
    std::vector<std::thread> m_threads;
};
