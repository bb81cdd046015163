#include "recording/RecordClosing.h"

#include "common/BlockingJobPool.h"
#include "common/Log.h"
#include "common/PacedTaskPool.h"
#include "streams/IFileConsumer.h"

void logRecoveredRecordFinished(const IFileConsumer& recorder, const std::string& mediaEnd) {
    logInfo("record index: the unfinished recording of %s/%s is finished: %s%s%s", recorder.appName.c_str(),
            recorder.streamName.c_str(), recorder.filePath.c_str(), mediaEnd.empty() ? "" : "; ", mediaEnd.c_str());
}

namespace {

constexpr int64_t kRetryMs = 100;

void submitOrRetry(std::function<void()> job) {
    BlockingJobPool& pool = BlockingJobPool::shared();
    if (pool.submit(job, BlockingJobPool::Kind::kTransferProgram)) return;
    // A pool without threads never takes it: it runs here, as nothing else would run it.
    if (pool.threadCount() == 0) {
        job();
        return;
    }
    // A full queue takes it again later. The closing waits for the record index, and the caller is
    // usually a disk thread: one that waited in the index's queue would be a thread that the index's own
    // queued edits may need for their turn.
    (void)PacedTaskPool::shared().schedule(
        [job = std::move(job)]() -> int64_t {
            return BlockingJobPool::shared().submit(job, BlockingJobPool::Kind::kTransferProgram) ? -1 : kRetryMs;
        },
        kRetryMs);
}

}  // namespace

RecordClosing::~RecordClosing() { wait(); }

void RecordClosing::wait() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->done.wait(lock, [this] { return !state_->running; });
}

void RecordClosing::start(IFileConsumer& recorder, std::function<void()> closeRecord) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->running = true;
    }
    auto job = [&recorder, state = state_, closeRecord = std::move(closeRecord)] {
        closeRecord();
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            recorder.markFinished();  // from here the registry may delete the recorder
            state->running = false;
        }
        state->done.notify_all();
    };
    submitOrRetry(std::move(job));
}
