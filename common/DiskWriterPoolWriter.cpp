#include "common/DiskWriterPoolQueue.h"

#include "common/Log.h"
#include "common/ServerUtil.h"
#include "platform/Clock.h"

#include <algorithm>
#include <iterator>
#include <utility>

using diskwriterpool::Words;
using diskwriterpool::wordsOf;

namespace diskwriterpool {

Words wordsOf(DiskWriterPool::Files files) {
    switch (files) {
        case DiskWriterPool::Files::kHlsSegments:
            return {"HLS segments in", "segment files", "until one fits"};
        case DiskWriterPool::Files::kTimeShift:
            return {"time-shift files in", "frames", "up to the next key frame"};
        case DiskWriterPool::Files::kDelayBuffer:
            return {"buffer files in", "buffer files", "until one fits"};
        case DiskWriterPool::Files::kCall:
            return {"", "calls", "until one fits"};
        case DiskWriterPool::Files::kRecording:
            break;
    }
    return {"recording", "frames", "up to the next key frame"};
}

std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& text : texts) all += (all.empty() ? "" : ", ") + text;
    return all;
}

}  // namespace diskwriterpool

DiskWriterPool::Writer::Writer(DiskWriterPool& pool, Files files, std::string name, int64_t maxQueuedBytes,
                               Start start, RecordingHoldBudget* holdBudget, const std::string& holdAddress)
    : m_pool(pool), m_maxQueuedBytes(maxQueuedBytes) {
    MountTable::Mount fileSystem = pool.fileSystemOf(name);
    m_queue = std::make_shared<Queue>(files, std::move(name), std::move(fileSystem));
    m_queue->held = start == Start::kWhenLetGo;  // not shared with anyone yet
    m_queue->madeHeld = m_queue->held;
    if (holdBudget != nullptr) m_queue->budgeted = std::make_shared<QueueHolder>(*holdBudget, holdAddress, m_queue);
    m_pool.follow(m_queue);
}

DiskWriterPool::Writer::~Writer() { close(); }

int64_t DiskWriterPool::Writer::queuedBytes() const { return m_queue->queuedBytes.load(); }

int64_t DiskWriterPool::Writer::dropped() const { return m_queue->dropped.load(); }

bool DiskWriterPool::Writer::busy() const {
    std::lock_guard<std::mutex> lock(m_queue->mutex);
    return m_queue->hasWork();
}

bool DiskWriterPool::Writer::submit(Job job, int64_t bytes, Item item) {
    Queue& queue = *m_queue;
    // What it is to hold is charged to the recordings' budget before it is queued, with no lock held, since
    // making room may have this writer or another drop their oldest jobs.
    RecordingHoldBudget::Holder* const budgeted = bytes > 0 ? queue.budgeted.get() : nullptr;
    bool charged = false;
    if (budgeted != nullptr) {
        bool admits = false;
        {
            std::lock_guard<std::mutex> lock(queue.mutex);
            admits = !queue.closed && queue.admitsLocked(item, bytes, m_maxQueuedBytes);
        }
        if (admits) budgeted->grow(bytes);
        charged = admits;
    }
    bool admitted = false;
    bool ready = false;
    int64_t waiting = -1;  // an episode starts with this many bytes queued
    DropCause cause = DropCause::kDiskSlow;
    bool waitsForThread = false;  // its jobs wait in line, none runs
    int64_t resumed = -1;  // an episode ends with this many jobs dropped
    int64_t resumedBytes = 0;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (queue.closed || m_pool.threadCount() == 0) {
            if (charged) budgeted->shrink(bytes);
            return false;
        }
        if (queue.shedToKeyFrame && item == Item::kOther) {
            // Its key frame went with the budget's drop: the file goes on from the next one.
            ++queue.shedDropped;
            queue.shedDroppedBytes += bytes;
            ++queue.dropped;
            if (charged) budgeted->shrink(bytes);
            return false;
        }
        if (item == Item::kKeyFrame) queue.shedToKeyFrame = false;
        const bool fits = queue.queuedBytes == 0 || queue.queuedBytes + bytes <= m_maxQueuedBytes;
        admitted = item == Item::kKept || (!queue.dropping && fits);
        if (!admitted && !queue.dropping) {
            queue.dropping = true;
            queue.episodeDropped = 0;
            queue.episodeDroppedBytes = 0;
            waiting = queue.queuedBytes;
            if (queue.held) cause = DropCause::kHeld;
            waitsForThread = !queue.held && !queue.awaiting && queue.scheduled && !queue.running;
        }
        if (!admitted && item == Item::kKeyFrame && fits) {
            queue.dropping = false;
            resumed = queue.episodeDropped;
            resumedBytes = queue.episodeDroppedBytes;
            admitted = true;
        }
        if (admitted) {
            // What waits from now on has waited since now, unless a job of its is under way.
            if (budgeted != nullptr && !queue.hasWork()) budgeted->setWaitingSince(platform::realMonotonicMs());
            queue.queuedBytes += bytes;
            queue.jobs.push_back({std::move(job), bytes, item});
            ready = !queue.scheduled && !queue.awaiting && !queue.held;
            if (ready) queue.scheduled = true;
        } else {
            ++queue.episodeDropped;
            queue.episodeDroppedBytes += bytes;
            ++queue.dropped;
        }
    }
    if (waiting >= 0) {
        // Its own disk may answer well while the threads are held by others'.
        std::vector<std::string> holders;
        if (waitsForThread) holders = m_pool.fileSystemsHoldingThreadsBut(queue.fileSystem);
        if (!holders.empty()) cause = DropCause::kThreadsHeld;
        logDropsStart(queue.files, queue.name, cause, waiting, holders);
    }
    if (resumed >= 0) logDropsEnd(queue.files, queue.name, resumed, resumedBytes, false);
    // The queue changed between the look and the queueing (a rare race): charged now, or given back.
    if (admitted && budgeted != nullptr && !charged) budgeted->grow(bytes);
    if (!admitted && charged) budgeted->shrink(bytes);
    if (ready) m_pool.makeReady(m_queue);
    return admitted;
}

int64_t DiskWriterPool::QueueHolder::shed(const RecordingHoldBudget::Shedding& why) {
    const std::shared_ptr<Queue> queue = queue_.lock();
    if (!queue) return 0;
    std::deque<Queue::Entry> dropped;  // let go of once the lock is
    int64_t freed = 0;
    bool starts = false;
    int64_t episodeJobs = 0;
    int64_t episodeBytes = 0;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        // Only what the file needs waits: nothing may go (and nothing is moved out of the queue).
        const auto droppable = [](const Queue::Entry& entry) { return entry.item != Writer::Item::kKept; };
        if (std::none_of(queue->jobs.begin(), queue->jobs.end(), droppable)) return 0;
        std::deque<Queue::Entry> kept;
        auto next = queue->jobs.begin();
        for (; next != queue->jobs.end(); ++next) {
            if (next->item == Writer::Item::kKept) {
                kept.push_back(std::move(*next));
                continue;
            }
            // Once enough has gone, the file goes on from the next key frame.
            if (freed >= why.wantedBytes && next->item == Writer::Item::kKeyFrame) break;
            freed += next->bytes;
            dropped.push_back(std::move(*next));
        }
        // No key frame is left to go on from: the next one that comes is (unless a full queue already waits
        // for it).
        if (next == queue->jobs.end() && !queue->dropping) queue->shedToKeyFrame = true;
        kept.insert(kept.end(), std::make_move_iterator(next), std::make_move_iterator(queue->jobs.end()));
        queue->jobs.swap(kept);
        queue->queuedBytes -= freed;
        queue->dropped += static_cast<int64_t>(dropped.size());
        starts = !std::exchange(queue->shedding, true);
        queue->shedDropped += static_cast<int64_t>(dropped.size());
        queue->shedDroppedBytes += freed;
        episodeJobs = queue->shedDropped;
        episodeBytes = queue->shedDroppedBytes;
    }
    shrink(freed);
    if (starts) {
        const Words words = wordsOf(queue->files);
        logWarn("%s %s: %s: its oldest %s are dropped %s, %lld %s (%lld bytes) now; what goes is counted until all "
                "that waits is written",
                words.subject, queue->name.c_str(), why.reason().c_str(), words.items, words.until,
                static_cast<long long>(episodeJobs), words.items, static_cast<long long>(episodeBytes));
    }
    return freed;
}

std::vector<std::string> DiskWriterPool::Writer::threadsHeldElsewhere() const {
    return m_pool.fileSystemsHoldingThreadsBut(m_queue->fileSystem);
}

DiskWriterPool::FileSystemLoad DiskWriterPool::Writer::fileSystemLoad() const {
    return m_pool.loadOf(m_queue->fileSystem);
}

void DiskWriterPool::Writer::logDropsStart(Files files, const std::string& name, DropCause cause,
                                           int64_t waitingBytes, const std::vector<std::string>& holders) {
    const Words words = wordsOf(files);
    if (cause == DropCause::kDiskRefused) {
        // The figures of the outage as it begins: a disk that still has room refused for another reason.
        const int64_t room = ServerUtil::freeBytesBeside(name);
        logWarn("%s %s: the disk refused a write; %s are dropped %s (its disk has %s free; %lld bytes wait)",
                words.subject, name.c_str(), words.items, words.until,
                room < 0 ? "an unknown size" : ServerUtil::formatSize(static_cast<uint64_t>(room)).c_str(),
                static_cast<long long>(waitingBytes));
        return;
    }
    if (cause == DropCause::kThreadsHeld) {
        logWarn("%s %s: its disk answers, but its writes wait for disk threads that other file systems hold (%s) "
                "(%lld bytes wait); %s are dropped %s",
                words.subject, name.c_str(), diskwriterpool::joined(holders).c_str(),
                static_cast<long long>(waitingBytes), words.items, words.until);
        return;
    }
    if (cause == DropCause::kHeld) {
        logWarn("%s %s: waits until an earlier writer has let go of it (%lld bytes wait); %s are dropped %s",
                words.subject, name.c_str(), static_cast<long long>(waitingBytes), words.items, words.until);
        return;
    }
    logWarn("%s %s: the disk does not keep up (%lld bytes wait); %s are dropped %s", words.subject, name.c_str(),
            static_cast<long long>(waitingBytes), words.items, words.until);
}

void DiskWriterPool::Writer::logDropsEnd(Files files, const std::string& name, int64_t dropped,
                                         int64_t droppedBytes, bool closed) {
    const Words words = wordsOf(files);
    logInfo("%s %s: %s; %lld %s (%lld bytes) were dropped", words.subject, name.c_str(),
            closed ? "closed before the disk took its writes again" : "written again", static_cast<long long>(dropped),
            words.items, static_cast<long long>(droppedBytes));
}

void DiskWriterPool::Writer::close() {
    Queue& queue = *m_queue;
    int64_t dropped = -1;
    int64_t droppedBytes = 0;
    int64_t shedJobs = -1;  // a drop for the budget that waited for a key frame ends with these: all is written
    int64_t shedBytes = 0;
    std::shared_ptr<Queue> follower;  // the next writer of the name, which waited for this one's close
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.closed = true;
        if (queue.dropping) {
            queue.dropping = false;
            dropped = queue.episodeDropped;
            droppedBytes = queue.episodeDroppedBytes;
        }
        // No key frame comes any more: the drop ends once what waits is written, here when nothing does.
        if (std::exchange(queue.shedToKeyFrame, false) && !queue.hasWork()) {
            queue.shedding = false;
            shedJobs = std::exchange(queue.shedDropped, 0);
            shedBytes = std::exchange(queue.shedDroppedBytes, 0);
        }
        if (!queue.held && !queue.awaiting && !queue.hasWork()) follower = std::move(queue.follower);
    }
    if (dropped >= 0) logDropsEnd(queue.files, queue.name, dropped, droppedBytes, true);
    if (shedJobs >= 0) logDropsEnd(queue.files, queue.name, shedJobs, shedBytes, false);
    m_pool.release(std::move(follower));
}

void DiskWriterPool::Writer::startWriting() {
    Queue& queue = *m_queue;
    bool ready = false;
    std::shared_ptr<Queue> follower;  // let go on at once: this writer has nothing to write, nor will have
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (!queue.held) return;
        queue.held = false;
        if (queue.awaiting) return;  // the earlier writer's last job lets it go on
        ready = !queue.jobs.empty();
        if (ready) {
            queue.scheduled = true;
        } else if (queue.letsFollowerGo()) {
            follower = std::move(queue.follower);
        }
    }
    if (ready) {
        m_pool.makeReady(m_queue);
    } else {
        m_pool.release(std::move(follower));
    }
}

void DiskWriterPool::Writer::closeAndWait() {
    close();
    startWriting();
    Queue& queue = *m_queue;
    std::unique_lock<std::mutex> lock(queue.mutex);
    queue.idle.wait(lock, [&queue] { return !queue.hasWork(); });
}
