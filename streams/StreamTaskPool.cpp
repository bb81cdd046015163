#include "streams/StreamTaskPool.h"

namespace {

// A step takes microseconds except when it opens, closes or writes a file: a few threads let the
// other streams' steps go on while one waits for the disk.
constexpr int kThreads = 4;

}  // namespace

PacedTaskPool& streamTaskPool() {
    static PacedTaskPool* const pool = new PacedTaskPool(kThreads, "stream-tasks");
    return *pool;
}
