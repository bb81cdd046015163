#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/BlockingJobPool.h"

// The delivery line of one connection (HTTP, RTSP): runs the connection's tasks (requests to serve, files
// to send) one after another in the order they were posted, so that pipelined requests are answered in
// order and one connection never has two deliveries at once.
//
// The lines of all connections share the few threads of the pacing pool (PacedTaskPool::shared()):
// different connections run in parallel there, so a line never sleeps and never waits. A task that has
// to wait goes on as steps (continueWith): each step says what comes next (Next): the step again after
// some milliseconds (pacing), the step again once a blocking job has run on the blocking pool
// (BlockingJobPool::shared(): an answer of another program, a piece being cut, a sign-on check) or on the
// disk threads (DiskWriterPool::calls(): a file looked up, opened or read, which the pacing pool's threads
// never do), the step again once something resumes the line (room in the send queue, a piece that
// appeared), or done. A step that reads files runs on the disk threads as a whole (onDisk).
// Meanwhile the connection keeps its turn: later tasks wait until the steps are done, and a line waiting
// for a resume holds no thread.
//
// Threads: post and idle are called by the connection's event loop (one at a time; post also by the
// server's stop, which the line's lock orders with the worker's), continueWith by the line's current
// task or step, resume from any thread, end once by the thread that ends the session. A step or job may
// run while end is called; it then finishes (its loops watch the connection's closed flag), nothing of
// the line runs after it, and the tasks after it are dropped.
class HttpDeliveryLine {
public:
    using Task = std::function<void()>;

    // What a step asks for next.
    struct Next {
        int64_t delayMs = -1;       // negative: the steps are done
        std::function<void()> job;  // run on the blocking pool before the step runs again
        BlockingJobPool::Kind jobKind = BlockingJobPool::Kind::kOther;
        // Not empty: the job runs on the disk threads instead, as a call on this file or folder.
        std::string diskName;
        // Runs on the line, and ends the task, in place of the job when the pool refuses it (its queue
        // is full): the client is told the server is busy.
        std::function<void()> refused;
        // For a job on the disk threads that a client waits for: runs on the line, and ends the task, in
        // place of the job when its disk has not taken it up, or let it return, in time
        // (DiskWriterPool::runCallOrGiveUp): the client is told the file cannot be read now. A job given up
        // while it ran may still use what the line's steps use: the line starts nothing else, and does not
        // end, until it has returned, and what it answered is dropped. Empty: the job waits for its disk
        // however long.
        std::function<void()> diskNotAnswering;
        // The step waits until resume() (or until `delayMs`, when that is not negative).
        bool parked = false;

        static Next done() { return Next{}; }
        static Next after(int64_t ms) {
            Next next;
            next.delayMs = ms > 0 ? ms : 0;
            return next;
        }
        static Next afterJob(std::function<void()> job, BlockingJobPool::Kind kind, std::function<void()> refused) {
            Next next;
            next.delayMs = 0;
            next.job = std::move(job);
            next.jobKind = kind;
            next.refused = std::move(refused);
            return next;
        }
        // The job on the disk threads, as a call on the file or folder `name`; the step runs again after it.
        // With `notAnswering`, the job is given up when its disk does not answer it in time (see
        // diskNotAnswering).
        static Next afterDiskJob(std::string name, std::function<void()> job,
                                 std::function<void()> notAnswering = nullptr) {
            Next next;
            next.delayMs = 0;
            next.job = std::move(job);
            next.diskName = std::move(name);
            next.diskNotAnswering = std::move(notAnswering);
            return next;
        }
        // Waits for resume(); with `limitMs` not negative, runs again after that long if nothing resumes it.
        static Next whenResumed(int64_t limitMs = -1) {
            Next next;
            next.delayMs = limitMs;
            next.parked = true;
            return next;
        }
    };
    using Step = std::function<Next()>;

    // A step that runs `action` once on the line.
    static Step once(std::function<void()> action);
    // A step whose every run takes place on the disk threads, as a call on the file or folder `name`: for a
    // step that opens or reads files. What it asks for next is done as for any step, and its next run is on
    // the disk threads again. With `notAnswering`, a run that the disk does not answer in time is given
    // up, and `notAnswering` runs on the line in its place and ends the task (Next::diskNotAnswering).
    static Step onDisk(std::string name, Step step, std::function<void()> notAnswering = nullptr);
    // A step that runs `job` on the blocking pool, then `then` on the line (not when the line has
    // ended meanwhile); `refused` instead of both when the pool's queue is full.
    static Step jobThen(std::function<void()> job, std::function<void()> then, BlockingJobPool::Kind kind,
                        std::function<void()> refused);
    // The same with `job` on the disk threads, as a call on the file or folder `name`.
    static Step diskJobThen(std::string name, std::function<void()> job, std::function<void()> then);

    // `failed` is told the reason when a task, step or job throws; the line then goes on with the
    // next task.
    explicit HttpDeliveryLine(std::function<void(const char* reason)> failed);
    HttpDeliveryLine(const HttpDeliveryLine&) = delete;
    HttpDeliveryLine& operator=(const HttpDeliveryLine&) = delete;

    // No task waits or runs: what the caller writes to the session now comes after everything posted.
    [[nodiscard]] bool idle() const;
    // Lines of the process with work running or waiting (tests wait for 0 before they tear down what
    // the work uses). The threads are the pools' and do not grow with the lines.
    static int busyLines() { return s_busyLines.load(); }
    // Tasks posted to any line since the process started (tests tell what went to a line by it).
    static uint64_t postedTasks() { return s_postedTasks.load(); }
    // Queues the task; dropped once the line ends (the session is gone: nothing is owed to it).
    void post(Task task);
    // The same for a task made of steps: `step` runs as the task's first step.
    void postStep(Step step);
    // A step waiting for a resume runs again now; a step running now that then asks to wait for one
    // runs again at once. Otherwise nothing happens. Any thread.
    void resume();
    // resume() for work that may end after the line's holder is gone (a stream made on demand): the
    // callable holds the line's state, not its holder, and does nothing once the line has ended. Any
    // thread.
    std::function<void()> resumer() const;
    // From the running task or step only: `step` runs right after it, before anything posted meanwhile
    // (several calls run in the order made). Dropped once the line ends.
    void continueWith(Step step);
    // The connection is closing: tasks not yet started are dropped, and `ended` runs once nothing of
    // the line runs any more: at once on the calling thread when no step or job is in progress,
    // otherwise on the pool thread that finishes it, as the last use of this object. `ended` may
    // delete the object that holds the line.
    void end(std::function<void()> ended);

private:
    struct Core;
    // Held also by the pools while they hold work of the line, so that the object may go once `ended`
    // has run whatever the pools still have queued for it.
    const std::shared_ptr<Core> m_core;

    static std::atomic<int> s_busyLines;
    static std::atomic<uint64_t> s_postedTasks;
};
