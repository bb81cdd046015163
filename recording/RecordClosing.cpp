#include "recording/RecordClosing.h"

#include "common/BlockingJobPool.h"
#include "common/Log.h"
#include "streams/IFileConsumer.h"

void logRecoveredRecordFinished(const IFileConsumer& recorder) {
    logInfo("record index: the unfinished recording of %s/%s is finished: %s", recorder.appName.c_str(),
            recorder.streamName.c_str(), recorder.filePath.c_str());
}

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
    if (!BlockingJobPool::shared().submit(job, BlockingJobPool::Kind::kTransferProgram)) job();
}
