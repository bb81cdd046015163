#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

// Runs admin commands off the network workers: each job on a thread of its own, so that a slow command
// (a relay waiting for the transfer program, a forward to a cluster node, an upload that retries) never
// holds a completion worker, and so never delays another session's Register or Ping. Jobs catch their
// own failures. The destructor waits for the jobs still running (tests; the server's runner lives for
// the process). Safe from any thread.
class AdminCommandRunner {
public:
    AdminCommandRunner() = default;
    ~AdminCommandRunner();
    AdminCommandRunner(const AdminCommandRunner&) = delete;
    AdminCommandRunner& operator=(const AdminCommandRunner&) = delete;

    // False when the system refuses a new thread; the job has not run then.
    [[nodiscard]] bool start(std::function<void()> job);

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_running = 0;  // guarded by m_mutex
};
