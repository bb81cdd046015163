#pragma once

#include <functional>

#include "common/BlockingJobPool.h"

// Where the admin port runs its commands, never on an event loop. Jobs catch their own failures.
// Threads: start is safe from any thread.
class AdminCommandRunner {
public:
    virtual ~AdminCommandRunner() = default;
    // False when the runner has no room for the job (or no thread to run it); the job has not run then.
    [[nodiscard]] virtual bool start(std::function<void()> job) = 0;
};

// The server's runner: a few threads of its own, so that a slow command (a relay waiting for the
// transfer program, a forward to a cluster node, an upload that retries) never holds an event loop, and
// so never delays another session's Register or Ping. More slow commands than threads wait their turn
// instead of costing a thread each; the HTTP deliveries' waits use another pool, so neither starves the
// other. start is false when the system refused the threads or the queue is full. The destructor runs
// the jobs still queued and waits for them (tests; the server's runner lives for the process).
class AdminCommandPool : public AdminCommandRunner {
public:
    static constexpr int kThreads = 8;

    AdminCommandPool() : m_pool(kThreads, "admin-commands") {}
    AdminCommandPool(const AdminCommandPool&) = delete;
    AdminCommandPool& operator=(const AdminCommandPool&) = delete;

    [[nodiscard]] bool start(std::function<void()> job) override;

private:
    BlockingJobPool m_pool;
};
