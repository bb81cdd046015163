#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

// The delivery thread of one HTTP connection: runs the connection's tasks (requests to serve, files to
// send) one after another in the order they were posted, so that pipelined requests are answered in
// order and one connection never has two deliveries at once. Work that may block (disk reads, waiting
// for room in the send queue, questions to other servers) runs here and never on an I/O worker.
//
// The thread is started with the first task and ends after kLingerMs without work, so an idle
// connection holds no thread while a busy keep-alive connection does not pay for one per request.
//
// Threads: post and idle are called by the connection's I/O worker (one at a time), end once by the
// thread that ends the session. A task may run while end is called; it then finishes (its loops watch
// the connection's closed flag) and the tasks after it are dropped.
class HttpDeliveryLine {
public:
    using Task = std::function<void()>;
    static constexpr int kLingerMs = 5000;

    // `failed` is told the reason when a task throws; the line then goes on with the next task.
    explicit HttpDeliveryLine(std::function<void(const char* reason)> failed) : m_failed(std::move(failed)) {}
    HttpDeliveryLine(const HttpDeliveryLine&) = delete;
    HttpDeliveryLine& operator=(const HttpDeliveryLine&) = delete;

    // No task waits or runs: what the caller writes to the session now comes after everything posted.
    [[nodiscard]] bool idle() const;
    // Delivery threads alive in the process (tests wait for 0 before they tear down what the threads use).
    static int liveThreads() { return s_liveThreads.load(); }
    // False when the task could not be run (no thread could be started); the task is dropped then.
    [[nodiscard]] bool post(Task task);
    // The connection is closing: tasks not yet started are dropped, and `ended` runs once no thread
    // runs any more: at once on the calling thread when the line has none, otherwise on the line's
    // thread as the last thing it does. `ended` may hand the object that holds the line to deferred
    // deletion (LazyDeleteObjectManager), not delete it at once: the thread still leaves the line's
    // mutex after the call.
    void end(std::function<void()> ended);

private:
    void run();

    static std::atomic<int> s_liveThreads;

    const std::function<void(const char* reason)> m_failed;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task> m_tasks;           // m_mutex
    bool m_taskRunning = false;         // m_mutex
    bool m_threadAlive = false;         // m_mutex
    bool m_ending = false;              // m_mutex
    std::function<void()> m_onEnded;    // m_mutex
};
