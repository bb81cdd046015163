#pragma once

// What the disk threads' pool and its writers share inside common/: a writer's (or a call's) queue of jobs
// and the words of their log lines. Not for use elsewhere.

#include "common/DiskWriterPool.h"
#include "common/RecordingHoldBudget.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct DiskWriterPool::Queue {
    struct Entry {
        Job job;
        int64_t bytes = 0;
        Writer::Item item = Writer::Item::kKept;
    };

    Queue(Files writerFiles, std::string writerName, MountTable::Mount itsFileSystem)
        : files(writerFiles),
          name(std::move(writerName)),
          fileSystem(std::move(itsFileSystem.device)),
          mountPoint(std::move(itsFileSystem.point)) {}

    // A job queued or running. Under mutex.
    bool hasWork() const { return scheduled || !jobs.empty(); }
    // Whether submit queues an item, given the writer's bound. Under mutex.
    bool admitsLocked(Writer::Item item, int64_t bytes, int64_t maxQueuedBytes) const {
        // Whatever its size, an item fits an empty queue: a bound below one item (a long segment of a
        // high rate) must not keep every one of them from the disk.
        const bool fits = queuedBytes == 0 || queuedBytes + bytes <= maxQueuedBytes;
        const bool goesOn = item == Writer::Item::kKeyFrame || (!dropping && !shedToKeyFrame);
        return item == Writer::Item::kKept || (fits && goesOn);
    }
    // The next writer of the name may go on once this one has no job. A writer made held (it takes
    // over a file from an earlier one) keeps the next one waiting until it is closed as well: it may
    // queue more at any time. Under mutex.
    bool letsFollowerGo() const { return !madeHeld || closed; }

    const Files files;
    const std::string name;
    const std::string fileSystem;  // the device of name's file system, when the queue was made
    const std::string mountPoint;  // where that file system is mounted, for the log lines
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<Entry> jobs;        // mutex
    bool scheduled = false;        // mutex: ready on the pool or running
    bool running = false;          // mutex: a job runs
    bool closed = false;           // mutex
    bool awaiting = false;         // mutex: an earlier writer of the name still has jobs
    bool held = false;             // mutex: its writer has not let it start yet
    bool madeHeld = false;         // its writer was made held (set before the queue is shared)
    std::shared_ptr<Queue> follower;  // mutex: the next writer of the name, which waits for this one
    std::weak_ptr<Queue> leader;      // mutex: the earlier writer of the name this one waits for
    bool dropping = false;         // mutex: waiting for a key frame that fits
    int64_t episodeDropped = 0;    // mutex: jobs dropped since the episode began
    int64_t episodeDroppedBytes = 0;  // mutex: and their bytes
    // A recording's: charged to the recordings' budget, which may have it drop its oldest jobs (set before
    // the queue is shared).
    std::shared_ptr<QueueHolder> budgeted;
    bool shedding = false;         // mutex: it dropped for the budget, and has not written all that waited since
    // mutex: a drop for the budget left no key frame to go on from (it dropped up to the queue's end, or up to
    // a kept item): what comes but kept items is dropped, counted with that drop, until a key frame comes.
    bool shedToKeyFrame = false;
    int64_t shedDropped = 0;       // mutex: jobs dropped for the budget since then
    int64_t shedDroppedBytes = 0;  // mutex: and their bytes
    // A call given up when it has not returned by this real monotonic time (0: never), and what runs in its
    // place then; its answer (WaitedCall::done). Set before the queue is shared; taken under the pool's mutex.
    int64_t giveUpAtMs = 0;
    Job gaveUp;
    std::function<void(bool givenUp)> done;
    bool givenUp = false;        // the pool's mutex: decided
    bool givenUpAnswered = false;  // the pool's mutex: its gaveUp has run
    bool returned = false;       // the pool's mutex: its job, given up while it ran, has returned
    std::atomic<int64_t> queuedBytes{0};  // changed under mutex
    std::atomic<int64_t> dropped{0};
};

// The queue of a recording's writer as a holder of the recordings' budget. Owned by its queue; the budget
// may still hold it a moment after the queue is gone, when it drops nothing.
class DiskWriterPool::QueueHolder : public RecordingHoldBudget::Holder {
public:
    // `address` is who feeds the recording (RecordingHoldBudget::Holder).
    QueueHolder(RecordingHoldBudget& budget, const std::string& address, const std::shared_ptr<Queue>& queue)
        : Holder(budget, address), queue_(queue) {}

protected:
    // Drops the oldest jobs that have not started, but the kept ones, until `why.wantedBytes` are gone,
    // then on up to a key frame.
    int64_t shed(const RecordingHoldBudget::Shedding& why) override;

private:
    const std::weak_ptr<Queue> queue_;
};

namespace diskwriterpool {

// The words of a writer's log lines.
struct Words {
    const char* subject;  // what precedes the name
    const char* items;    // what its jobs write, as they are dropped
    const char* until;    // how far an episode drops
};

Words wordsOf(DiskWriterPool::Files files);

// "a, b, c".
std::string joined(const std::vector<std::string>& texts);

}  // namespace diskwriterpool
