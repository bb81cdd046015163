#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

// A thread whose end can be waited for until a deadline: the server's stop gives each thread it ends
// the stop's deadline, and leaves one that is still inside a step then (a disk that does not answer
// holds it) to end with the process. Off the stop, join waits as std::thread's does.
class TimedJoinThread {
public:
    TimedJoinThread() = default;
    // Joins a thread that is still joinable.
    ~TimedJoinThread() { join(); }
    TimedJoinThread(const TimedJoinThread&) = delete;
    TimedJoinThread& operator=(const TimedJoinThread&) = delete;

    // Starts `procedure` on a new thread (std::system_error when the system refuses one); the thread
    // before must have been joined.
    template <class Procedure>
    void start(Procedure procedure) {
        auto ended = std::make_shared<Ended>();
        m_thread = std::thread([ended, procedure = std::move(procedure)]() mutable {
            procedure();
            {
                std::lock_guard<std::mutex> lock(ended->mutex);
                ended->done = true;
            }
            ended->changed.notify_all();
        });
        m_ended = std::move(ended);
    }

    bool joinable() const { return m_thread.joinable(); }
    std::thread& thread() { return m_thread; }
    void join() {
        if (m_thread.joinable()) m_thread.join();
    }
    // Joins the thread once its procedure has returned, waiting no later than `deadline`; false when it
    // has not returned by then, and the thread is left running, still joinable. True when there was none.
    [[nodiscard]] bool joinBy(std::chrono::steady_clock::time_point deadline) {
        if (!m_thread.joinable()) return true;
        {
            std::unique_lock<std::mutex> lock(m_ended->mutex);
            if (!m_ended->changed.wait_until(lock, deadline, [this] { return m_ended->done; })) return false;
        }
        // Only the return from the thread's function is left.
        m_thread.join();
        return true;
    }

private:
    struct Ended {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;  // mutex
    };
    std::shared_ptr<Ended> m_ended;
    std::thread m_thread;
};
