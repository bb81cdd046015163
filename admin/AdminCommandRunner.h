#pragma once

#include <functional>

#include "common/BlockingJobPool.h"

// Runs admin commands off the event loops, on a few threads of the runner's own: a slow command (a
// relay waiting for the transfer program, a forward to a cluster node, an upload that retries) never
// holds an event loop, and so never delays another session's Register or Ping. More slow
// commands than threads wait their turn instead of costing a thread each; the HTTP deliveries' waits
// use another pool, so neither starves the other. Jobs catch their own failures. The destructor runs
// the jobs still queued and waits for them (tests; the server's runner lives for the process). Safe
// from any thread.
class AdminCommandRunner {
public:
    static constexpr int kThreads = 8;

    AdminCommandRunner() : m_pool(kThreads, "admin-commands") {}
    AdminCommandRunner(const AdminCommandRunner&) = delete;
    AdminCommandRunner& operator=(const AdminCommandRunner&) = delete;

    // False when the runner has no thread (the system refused them) or its queue is full; the job has
    // not run then.
    [[nodiscard]] bool start(std::function<void()> job);

private:
    BlockingJobPool m_pool;
};
