#include "streams/StreamPeerJobs.h"

#include "common/RateLimitedLog.h"

namespace {

// Four connects of each kind at once: a transfer program on this machine answers in milliseconds, and
// a few RTMP targets that have gone away leave threads for the others.
constexpr int kThreads = 8;
// One job per stream at most: the queue is as long as there are channels, never longer.
constexpr size_t kMaxQueuedJobs = 100000;

}  // namespace

BlockingJobPool& streamPeerJobs() {
    static BlockingJobPool* const pool = new BlockingJobPool(kThreads, "stream-peers", kMaxQueuedJobs);
    return *pool;
}

int64_t pauseLeft(int64_t sinceMs, int64_t pauseMs) {
    const int64_t left = sinceMs + pauseMs - platform::nowMs();
    return left > 0 ? left : 0;
}

void logRefusedPeerJob() {
    static RateLimitedLog limit(60000);
    if (std::optional<uint64_t> heldBack = limit.due()) {
        logWarn("a stream's connection attempt could not be queued (%llu more since the last such line); "
                "it is tried again after its pause",
                static_cast<unsigned long long>(*heldBack));
    }
}
