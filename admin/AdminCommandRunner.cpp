#include "admin/AdminCommandRunner.h"

bool AdminCommandRunner::start(std::function<void()> job) {
    // The pool would run the job on the caller, a network worker, when it has no thread.
    if (m_pool.threadCount() == 0) return false;
    m_pool.submit(std::move(job));
    return true;
}
