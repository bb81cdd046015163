/*
 * Shared helpers for stream tests: a consumer that records what it is given, builders of audio,
 * video and data messages, fast timings, local wall-clock conversion, and tools that watch close
 * or stall the shared pacing pool. Every wait goes through testsupport::eventually, so it returns
 * false rather than hanging when its condition never comes.
 */
#include "tests/streams/StreamTestSupport.h"

#include "tests/support/Eventually.h"

#include <ctime>

// The base pushMessage runs first, so timelineTimestamp() gives the time after the base class has
// rebased it. Only the bytes from position to limit are copied, and non-data bodies keep an empty
// payload. The lock covers just the append, because stream threads deliver while the test thread
// reads.
void RecordingConsumer::pushMessage(RTMPMessage* message, int liveId) {
    IConsumer::pushMessage(message, liveId);
    BaseMessage* body = message->getBody();
    Received item;
    item.className = body->getClassName();
    item.timestamp = timelineTimestamp();
    if (auto* data = dynamic_cast<IStreamData*>(body)) {
        IoBuffer* payload = data->getData();
        item.payload.assign(payload->array() + payload->position(), payload->array() + payload->limit());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(std::move(item));
}

// Returns a copy taken under the lock, so the test can walk it while deliveries go on.
std::vector<Received> RecordingConsumer::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

size_t RecordingConsumer::count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
}

// FLV tag type 8 is audio and 9 is video; any other type becomes a data message.
std::unique_ptr<BaseMessage> messageOf(const FlvTag& tag) {
    std::unique_ptr<BaseMessage> message;
    int length = static_cast<int>(tag.body.size());
    if (tag.type == 8) {
        message.reset(new AudioMessage(tag.body.data(), length));
    } else if (tag.type == 9) {
        message.reset(new VideoMessage(tag.body.data(), length));
    } else {
        message.reset(new NotifyMessage(tag.body.data(), length));
    }
    message->setTimestamp(tag.timestamp);
    return message;
}

std::unique_ptr<BaseMessage> videoMessage(std::vector<uint8_t> body, int32_t timestamp) {
    std::unique_ptr<BaseMessage> message(new VideoMessage(body.data(), static_cast<int>(body.size())));
    message->setTimestamp(timestamp);
    return message;
}

std::unique_ptr<BaseMessage> audioMessage(std::vector<uint8_t> body, int32_t timestamp) {
    std::unique_ptr<BaseMessage> message(new AudioMessage(body.data(), static_cast<int>(body.size())));
    message->setTimestamp(timestamp);
    return message;
}

ClientBroadcastStream::Timings fastTimings() {
    ClientBroadcastStream::Timings timings;
    timings.engineFirstPassMs = 5;
    timings.enginePauseMs = 5;
    timings.monitorPauseMs = 5;
    timings.delayPollMs = 1;
    return timings;
}

// mktime takes a 0-based month, so month 1 becomes tm_mon 0. A tm_isdst of -1 lets it choose
// daylight saving. Its seconds are scaled to milliseconds and the given millisecond is added.
int64_t localWallMs(int year, int month, int day, int hour, int minute, int second, int millisecond) {
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    time.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&time)) * 1000 + millisecond;
}

bool closeAndLetGo(ClientBroadcastStream& stream) {
    stream.close();
    return testsupport::eventually([&] { return !stream.isHeld(); });
}

// The thread starts in the initializer list. returned_ is declared before thread_, so it is
// already false when the thread runs.
CloseOnAThread::CloseOnAThread(ClientBroadcastStream& stream) : thread_([this, &stream] {
    stream.close();
    returned_ = true;
}) {}

// Joining blocks until close returns, so whatever stalls close must be let go before this runs.
CloseOnAThread::~CloseOnAThread() { thread_.join(); }

bool CloseOnAThread::returned() {
    return testsupport::eventually([this] { return returned_.load(); });
}

// Schedules one task per pool thread. Each task counts itself busy, then blocks on the shared
// future until release. released_ is declared after release_, so its future comes from an
// already-built promise.
BusyPacingPool::BusyPacingPool() : released_(release_.get_future().share()) {
    PacedTaskPool& pool = PacedTaskPool::shared();
    for (int i = 0; i < pool.threadCount(); ++i) {
        blockers_.push_back(pool.schedule([this] {
            ++busy_;
            released_.wait();
            return int64_t(-1);
        }));
    }
}

BusyPacingPool::~BusyPacingPool() { release(); }

bool BusyPacingPool::allBusy() {
    return testsupport::eventually([this] { return busy_.load() == PacedTaskPool::shared().threadCount(); });
}

// releasedOnce_ keeps set_value from running a second time when the destructor follows an explicit
// release. Setting the promise wakes the blocked tasks before each one is cancelled.
void BusyPacingPool::release() {
    if (releasedOnce_) return;
    releasedOnce_ = true;
    release_.set_value();
    for (const PacedTaskPool::TaskRef& blocker : blockers_) PacedTaskPool::shared().cancel(blocker);
}
