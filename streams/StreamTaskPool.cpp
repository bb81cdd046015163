#include "streams/StreamTaskPool.h"

namespace {

// A step takes microseconds: what waits on a disk runs on the disk threads, what waits on a peer on the
// peer jobs. A few threads let the other streams' steps go on while one is busy.
constexpr int kThreads = 4;

}  // namespace

PacedTaskPool& streamTaskPool() {
    static PacedTaskPool* const pool = new PacedTaskPool(kThreads, "stream-tasks");
    return *pool;
}

std::string diskStepName(const std::string& path) { return path.empty() ? std::string(".") : path; }
