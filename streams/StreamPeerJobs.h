#pragma once

#include "common/BlockingJobPool.h"
#include "common/Log.h"
#include "platform/Clock.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

// The calls of the live streams that block on a peer for seconds: a pulled channel's or a transcoded
// output's connection to the transfer program (connect and job request, up to the job time-out) and a
// re-publishing engine's RTMP connect, handshake and publish. They run as jobs on this pool, not on the
// stream task pool, whose steps must never wait; the step that asked looks at each run whether the
// answer has come (PeerJob).
//
// A pool of its own, not the HTTP deliveries' (BlockingJobPool::shared): a target that has gone away
// keeps a connect waiting for its whole time-out, and neither side's waits may take the other's threads
// or fill its queue. Transfer-program connects and RTMP connects are two kinds, so that each keeps half
// of the threads. Each stream has at most one job queued or running, so the queue is bounded by the
// channels; a refusal (no thread could be started) is logged and the stream asks again after its pause.
// Kept for the process, as the shared pools are (see PacedTaskPool::shared).
BlockingJobPool& streamPeerJobs();

// How long a step waits before it looks again at a peer that had nothing for it, or at a job that has
// not ended: short against a frame's interval, long enough that many idle peers cost little.
constexpr int64_t kPeerPollMs = 10;
// What a step reads from a peer before it lets the other streams' steps have the thread.
constexpr size_t kPeerStepBytes = 1 << 20;

// The milliseconds from now until `pauseMs` after `sinceMs` (platform::nowMs), at least 0: a pause
// counted from when an attempt ended rather than from when a step noticed.
int64_t pauseLeft(int64_t sinceMs, int64_t pauseMs);

// The result of one blocking call made on streamPeerJobs(), for a step that must not wait for it. The
// job and its owner share the result; an owner that lets go first (its stream closed) leaves the result
// to the job, which drops it as it ends: a connection made for nobody closes at once.
//
// Threads: start and take from the owner's steps; the job fills the result on a pool thread.
template <class Result>
class PeerJob {
public:
    // Runs `call` on the pool; null when the pool refused it (logged).
    static std::unique_ptr<PeerJob> start(std::function<Result()> call, BlockingJobPool::Kind kind);

    // True once the call has returned: its result is moved to `out` and `endedMs` is when it returned
    // (platform::nowMs), from which the owner counts its pause before the next attempt.
    [[nodiscard]] bool take(Result& out, int64_t& endedMs) {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        if (!m_shared->done) return false;
        out = std::move(m_shared->result);
        endedMs = m_shared->endedMs;
        return true;
    }

private:
    struct Shared {
        std::mutex mutex;
        bool done = false;      // mutex
        Result result{};        // mutex
        int64_t endedMs = 0;    // mutex
    };

    explicit PeerJob(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    std::shared_ptr<Shared> m_shared;
};

// Logs a refused job, at most once a minute for all streams together.
void logRefusedPeerJob();

template <class Result>
std::unique_ptr<PeerJob<Result>> PeerJob<Result>::start(std::function<Result()> call, BlockingJobPool::Kind kind) {
    auto shared = std::make_shared<Shared>();
    const bool queued = streamPeerJobs().submit(
        [shared, call = std::move(call)] {
            // A call that throws has failed like one that returns nothing: the step must still learn
            // that it has ended.
            Result result{};
            try {
                result = call();
            } catch (const std::exception& error) {
                logWarn("a stream's connection attempt ended on an error: %s", error.what());
            }
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->result = std::move(result);
            shared->endedMs = platform::nowMs();
            shared->done = true;
        },
        kind);
    if (!queued) {
        logRefusedPeerJob();
        return nullptr;
    }
    return std::unique_ptr<PeerJob>(new PeerJob(std::move(shared)));
}
