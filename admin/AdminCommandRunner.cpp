#include "admin/AdminCommandRunner.h"

bool AdminCommandRunner::start(std::function<void()> job) {
    return m_pool.submit(std::move(job), BlockingJobPool::Kind::kCommand);
}
