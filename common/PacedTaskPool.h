#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A small fixed set of threads that run paced work when it is due: the players of on-demand files
// read what they need next and queue it, then ask to run again once that has become due. However many
// players there are, the process has the pool's threads and no more; the threads may read files (the
// event loops never do).
//
// A task is a step function: it returns how many milliseconds later it wants to run again, or a
// negative value when it is done. Each task runs on one pool thread at a time, never on two at once.
//
// The pool keeps each task by a counted reference (TaskRef) while it waits or runs; a task that ends,
// is cancelled or is stopped leaves the pool's queue at once. Two ways end a task for its owner:
// - cancel: when it returns, the step is not running and never runs again (it waits for a step in
//   progress on another thread to finish, and for the steps of the tasks it was scheduled after), so
//   the owner may then destroy what the step used. For owners that are not event loops.
// - stop: returns at once; the step never starts again, but a step in progress finishes on its pool
//   thread. Such a step must find out by its owner's state that its result is no longer wanted and drop
//   it, and must itself hold what it uses. For an event loop, which must not wait for a slow disk
//   or a remote service. A task stopped while it waits for the one it was scheduled after never ran:
//   what its step holds goes at once. So does a disk task's whose step waits for a disk thread: a step
//   with a GiveUp still in its file system's line is withdrawn from it (DiskWriterPool::withdrawCall), and
//   any other that a disk thread takes up after the stop returns without running.
// A task that takes over from a stopped one, and uses what it used (a file's reader), is scheduled after
// it (scheduleAfter): its first step waits until that task has no step in progress, holding no thread.
// A task scheduled after one that was stopped before its first step takes that one's place, so that an
// owner that starts anew again and again behind a step that does not return keeps one task waiting, not
// a chain that grows with each start.
// A cancel or stop from inside the task's own step marks it and returns at once.
//
// A task made by scheduleOnDisk runs each step on the disk threads (DiskWriterPool::calls()) instead of the
// pool's own: for steps that open, read or write files, which the pool's threads never do, so that a disk that
// does not answer holds up only the tasks of its own files. Its timing, cancel and stop are as for any task: a
// step on the disk counts as a step in progress. Such a task may have a check (OffDiskCheck) that runs on the
// pool's thread before each step and answers for it when the step has nothing to do on the disk this time (a
// stream's recording monitor while nothing records): the step is then not handed to the disk threads at all,
// which would cost a disk thread's wake-up and the pool's again for a step that does nothing.
//
// A disk task whose client waits for its steps (a player of a file) may be given up with them: a step that
// has waited or run for the disk threads' give-up time (DiskWriterPool::runCallOrGiveUp) ends the task, and
// the task's GiveUp answers the client in its place; a step still running then keeps what it holds until it
// returns, and what it returns is dropped. Such a task scheduled after another waits for it no longer than
// that time either, counted from its scheduling: one whose first step has not begun by then is ended, and
// its GiveUp answers the client, however long the step it waits for has still to run (a seek behind a read
// that the disk does not answer is answered as the read would be).
//
// Threads: schedule, scheduleAfter, stop and cancel from any thread. A step that throws ends its task
// (logged).
class PacedTaskPool {
public:
    using Step = std::function<int64_t()>;
    // See the class comment: what the step would return (its delay, or negative when done) when it has
    // nothing to do on the disk, else nothing. Called as the step would be, never on two threads at once and
    // only while the task is not cancelled; it touches no file.
    using OffDiskCheck = std::function<std::optional<int64_t>()>;

    // What ends a disk task whose steps the disk does not answer in time (see the class comment).
    struct GiveUp {
        // Answers the client in place of the step, on the disk threads' periodic step, or on a thread of the
        // pool for a task that waited too long for the one before it (it must not block).
        std::function<void()> gaveUp;
        // What the task's first step does on its file, for the log line of a step that does not return.
        std::string firstStep;
    };

    // One task: created by schedule, held by its owner and, while it waits or runs, by the pool.
    class Task {
    public:
        explicit Task(Step step, std::string diskName = std::string(), OffDiskCheck offDisk = nullptr,
                      std::weak_ptr<const GiveUp> giveUp = {})
            : m_diskName(std::move(diskName)),
              m_offDisk(std::move(offDisk)),
              m_giveUp(std::move(giveUp)),
              m_step(std::move(step)) {}

    private:
        friend class PacedTaskPool;
        // A step of the task runs on the disk threads, as a call on this file or folder; empty: on the pool's.
        const std::string m_diskName;
        const OffDiskCheck m_offDisk;  // may be empty
        // Held by the step, so that what it holds goes with the step; expired (or never set): the steps wait
        // for their disk however long.
        const std::weak_ptr<const GiveUp> m_giveUp;
        bool m_stepTaken = false;      // a step has been handed to the disk threads (one step at a time)
        // m_mutex: takes the step last handed to the disk threads out of its file system's line, when it still
        // waits there (true); set for a task with a GiveUp.
        std::function<bool()> m_withdrawStep;
        std::mutex m_mutex;
        std::condition_variable m_idle;
        Step m_step;               // m_mutex (reset once cancelled or done)
        bool m_cancelled = false;  // m_mutex
        bool m_running = false;    // m_mutex
        bool m_awaiting = false;   // m_mutex: scheduled after a task whose step may still run
        int64_t m_firstDelayMs = 0;  // m_mutex: while awaiting, the delay of the first step once released
        std::thread::id m_runner;  // m_mutex, while m_running (none while a disk step waits for its thread)
        // m_mutex: the task scheduled after this one, released once this one has no step in progress
        // and none to come.
        std::shared_ptr<Task> m_successor;
        // m_mutex, while m_awaiting: the task it waits for (whose m_successor it is), and, for a task with a
        // GiveUp, the pool's task that gives it up once it has waited the give-up time.
        std::weak_ptr<Task> m_predecessor;
        std::shared_ptr<Task> m_awaitLimit;
        // The pool's m_mutex: the place of the task's entry in the pool's queue while it waits there.
        std::optional<std::pair<int64_t, uint64_t>> m_queuedAt;
    };
    using TaskRef = std::shared_ptr<Task>;

    // The threads are named `name` (at most 15 characters show), so that a thread list tells the pools
    // apart: a thread would otherwise carry the name of the thread that started the pool.
    PacedTaskPool(int threads, const char* name);
    ~PacedTaskPool();
    PacedTaskPool(const PacedTaskPool&) = delete;
    PacedTaskPool& operator=(const PacedTaskPool&) = delete;

    // The pool of the on-demand players, started on first use with a few threads and kept for the
    // process: never destroyed, like the event loops and the other process-wide pools, since threads that
    // run on while the process exits (the loops, the other pools' jobs) may use it until the very end,
    // and a pool destroyed among the statics at exit would be used after it went.
    static PacedTaskPool& shared();

    // Runs `step` after `delayMs` (0: as soon as a thread is free) and then as it asks.
    [[nodiscard]] TaskRef schedule(Step step, int64_t delayMs = 0);
    // The same, but the first step (after `delayMs`) comes only once `previous` (null: none) has no step
    // in progress and will run none, nor will a task it was itself scheduled after. A task has at most
    // one task scheduled after it: the owner passes the task it replaces, the latest of its chain.
    [[nodiscard]] TaskRef scheduleAfter(const TaskRef& previous, Step step, int64_t delayMs = 0);
    // schedule and scheduleAfter for a task whose steps run on the disk threads (see the class comment);
    // `diskName` is the file or folder its steps touch, which names them in the disk threads' log lines;
    // `offDisk`, when given, answers for the steps that have nothing to do on the disk.
    [[nodiscard]] TaskRef scheduleOnDisk(std::string diskName, Step step, int64_t delayMs = 0,
                                         OffDiskCheck offDisk = nullptr);
    // With `giveUp`, a step that its disk does not answer in time ends the task (see the class comment).
    [[nodiscard]] TaskRef scheduleAfterOnDisk(const TaskRef& previous, std::string diskName, Step step,
                                              int64_t delayMs = 0, GiveUp giveUp = {});
    // See the class comment. Null is ignored.
    void cancel(const TaskRef& task);
    void stop(const TaskRef& task);

    int threadCount() const { return static_cast<int>(m_threads.size()); }
    // Tasks waiting for their time (tests).
    size_t waitingTasks();
    // Threads handling a task right now: inside its step, or letting go of the task after it (tests:
    // whether clients that wait hold the pool's threads; whether the pool is done with what it ran).
    int busyThreads() const { return m_busy.load(); }

private:
    // When a task is due, and the order it was queued in (first scheduled, first run among equal times).
    using QueueKey = std::pair<int64_t, uint64_t>;

    void run();
    void enqueue(const TaskRef& task, int64_t due);
    // Takes the task's entry, if it has one, out of the queue: a task that will never run again holds
    // nothing of the pool's until the time it was due.
    void dequeue(const TaskRef& task);
    void runStep(const TaskRef& task);
    // Hands the disk task's step to the disk threads; false when they have no thread.
    bool handToDisk(const TaskRef& task);
    // The task's step, run on the calling thread: what it returned, or -1 when it threw (logged).
    static int64_t callStep(const TaskRef& task);
    // The task's OffDiskCheck, when it has one, on the calling thread: its answer, or -1 when it threw
    // (logged).
    static std::optional<int64_t> checkOffDisk(const TaskRef& task);
    // After a step: the task is queued again after `next` ms, or ends.
    void finishStep(const TaskRef& task, int64_t next);
    TaskRef queueNew(TaskRef task, const TaskRef& previous, int64_t delayMs);
    // Disk steps handed out and not yet finished, which the destructor waits for.
    void diskStepEnded();
    // For a stopped task whose step was handed to the disk threads and has not begun on one: the step is taken
    // out of its file system's line when it still waits there, and the task ends (finishStep) on this thread.
    static void withdrawDiskStep(const TaskRef& task);
    // Marks the task cancelled; true when it has no step in progress, nor waits to run after another.
    // Its step is then handed to `finished` and what was scheduled after it to `next`; the step of a task
    // that waits to run after another goes to `finished` too, since it never runs, and its give-up's task
    // to `limit`.
    bool markCancelled(const TaskRef& task, Step& finished, TaskRef& next, TaskRef& limit);
    // The task `task` was scheduled after has ended: it is queued, or, when cancelled meanwhile, passes
    // on to what was scheduled after it in turn.
    void release(TaskRef task);
    // The task a new one is to be scheduled after, in place of `tail`: while `tail` is the end of its
    // chain and was stopped before its first step, it is taken out of the chain and the one before it
    // is the end.
    TaskRef withoutStoppedTail(TaskRef tail);
    // For a disk task with a GiveUp that waits for the one before it: a task of this pool that gives it up
    // once it has waited the disk threads' give-up time.
    void limitAwaiting(const TaskRef& task);
    // That task's step: the task, unless it has begun (or been stopped) meanwhile, never runs, and its
    // GiveUp answers in its place.
    void giveUpAwaiting(const TaskRef& task);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<QueueKey, TaskRef> m_queue;  // m_mutex
    uint64_t m_order = 0;   // m_mutex
    // m_mutex: when the thread that sleeps until a task is due wakes, or kNoTimedWait. One thread waits
    // for the first task's time and the others until they are woken, so that a task coming due wakes one
    // thread, not all of them.
    int64_t m_timedWaitUntil = kNoTimedWait;
    static constexpr int64_t kNoTimedWait = INT64_MAX;
    bool m_stopping = false;  // m_mutex
    std::atomic<int> m_busy{0};
    std::condition_variable m_diskStepsEnded;
    int m_diskSteps = 0;  // m_mutex
    std::vector<std::thread> m_threads;
};
