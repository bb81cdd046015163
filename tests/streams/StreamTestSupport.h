#pragma once

#include "common/PacedTaskPool.h"
#include "media/IConsumer.h"
#include "media/MediaMessages.h"
#include "media/RTMPMessage.h"
#include "netlib/IoBuffer.h"
#include "streams/ClientBroadcastStream.h"
#include "tests/support/FlvTestReader.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What a test consumer saw of one message.
struct Received {
    std::string className;
    int32_t timestamp = 0;
    std::vector<uint8_t> payload;
};

// A consumer that rebases like every delivering consumer and records what it received (its timeline's
// time of each message); a recorder stands in with ConsumerKind::kRecorder.
class RecordingConsumer : public IConsumer {
public:
    explicit RecordingConsumer(const char* className = "TestConsumer", ConsumerKind kind = ConsumerKind::kPlayer)
        : className_(className), kind_(kind) {}
    const char* getClassName() const override { return className_; }
    ConsumerKind consumerKind() const override { return kind_; }
    void pushMessage(RTMPMessage* message, int liveId) override;
    std::vector<Received> received();
    size_t count();

private:
    const char* className_;
    const ConsumerKind kind_;
    std::mutex mutex_;
    std::vector<Received> received_;
};

// A new audio, video or data message of an FLV tag.
std::unique_ptr<BaseMessage> messageOf(const FlvTag& tag);
std::unique_ptr<BaseMessage> videoMessage(std::vector<uint8_t> body, int32_t timestamp);
std::unique_ptr<BaseMessage> audioMessage(std::vector<uint8_t> body, int32_t timestamp);

// The wall-clock milliseconds of a local time (for the manual clock of tests of schedules and hours).
int64_t localWallMs(int year, int month, int day, int hour, int minute, int second, int millisecond = 0);

// Timings that let a test see the threads work within milliseconds.
ClientBroadcastStream::Timings fastTimings();

// Closes the stream and waits until what its close handed on (files still to write or remove, the
// recording's stop after a step in progress) has ended, as deferred deletion waits; false when it has
// not within the usual time.
bool closeAndLetGo(ClientBroadcastStream& stream);

// Keeps every thread of the shared pacing pool busy from construction until release (or destruction),
// so that a task scheduled meanwhile runs no step: a holder stalled as long as the test wants.
class BusyPacingPool {
public:
    BusyPacingPool();
    ~BusyPacingPool();
    BusyPacingPool(const BusyPacingPool&) = delete;
    BusyPacingPool& operator=(const BusyPacingPool&) = delete;
    // Whether every thread became busy, given the usual time.
    bool allBusy();
    void release();

private:
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::atomic<int> busy_{0};
    std::vector<PacedTaskPool::TaskRef> blockers_;
    bool releasedOnce_ = false;
};

// Closes the stream on a thread of its own, so that a test can see close return while something it
// must not wait for (a disk that does not answer) holds up; the destructor joins the thread, so what
// holds up is let go of before.
class CloseOnAThread {
public:
    explicit CloseOnAThread(ClientBroadcastStream& stream);
    ~CloseOnAThread();
    CloseOnAThread(const CloseOnAThread&) = delete;
    CloseOnAThread& operator=(const CloseOnAThread&) = delete;
    // Whether close has returned, given the usual time.
    bool returned();

private:
    std::atomic<bool> returned_{false};
    std::thread thread_;
};
