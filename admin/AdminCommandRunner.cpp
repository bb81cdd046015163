/*
 * Queues each job on the pool as a command job and returns the pool's acceptance.
 */
#include "admin/AdminCommandRunner.h"

bool AdminCommandPool::start(std::function<void()> job) {
    return m_pool.submit(std::move(job), BlockingJobPool::Kind::kCommand);
}
