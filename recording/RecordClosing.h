#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class IFileConsumer;

// The last step of a recorder's stop, once its file is complete: the update of the record index, after
// which the recorder is marked finished. It runs on the blocking-job pool, never on the disk threads: the
// index's lock may be held by the recording manager for as long as it likes, a disk thread waiting in the
// index's queue is one that the index's queued edits may need, and closing a record asks the transfer
// program for thumbnails, which may take seconds to answer. When that pool's queue is full it is offered
// again every 100 ms on the paced tasks' timer; only a pool without threads has it run on the calling
// thread.
//
// A member of its recorder, declared after what the closing uses: its destructor waits for a closing in
// progress (when the registry goes, it deletes recorders that are not finished yet).
// The line of a recovered recording whose record is now finished, with when its media ends
// (recordedMediaEnd; may be empty).
void logRecoveredRecordFinished(const IFileConsumer& recorder, const std::string& mediaEnd);

class RecordClosing {
public:
    RecordClosing() = default;
    ~RecordClosing();
    RecordClosing(const RecordClosing&) = delete;
    RecordClosing& operator=(const RecordClosing&) = delete;

    // Runs `closeRecord` (which catches its own failures), then marks the recorder finished.
    void start(IFileConsumer& recorder, std::function<void()> closeRecord);
    // Returns once a closing that was started has ended.
    void wait();

private:
    // Shared with the job, which reaches it after the recorder may have gone.
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool running = false;  // mutex
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};
