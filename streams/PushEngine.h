#pragma once

#include "common/PacedTaskPool.h"
#include "streams/FrameQueue.h"
#include "streams/IPushEngine.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class ClientBroadcastStream;

// Decides, per connection of a re-publishing engine, which frames go out and with which timestamp
// delta. Video waits for the first key frame of the connection (sequence headers always go); audio and
// video deltas both start from the first frame sent on the connection, so the target keeps them
// aligned; a frame older than the last of its kind goes with delta 0. One thread.
class PushFramePlanner {
public:
    void newConnection();
    // False when the frame is not sent; otherwise *delta is its delta to the previous one of its kind.
    [[nodiscard]] bool plan(const QueuedFrame& frame, uint32_t* delta);

private:
    bool m_started = false;
    bool m_keyFrameSeen = false;
    int64_t m_lastAudio = 0;
    int64_t m_lastVideo = 0;
};

// Re-publishes a stream to one RTMP URL, as an RTMP client (librtmp for the URL, handshake, connect,
// createStream and publish; RtmpChunkWriter for the media), reconnecting about every 3 s for as long as
// the engine runs. After each connect the target gets the stream's metadata and decoder
// configurations, then the media from the next video key frame on.
//
// Threads: the stream calls pushMessage under its consumer lock; it only queues (FrameQueue), so a
// stalled target never holds up the stream's players. The engine is a task on the stream task pool.
// The connect, which waits on the target (librtmp's calls block up to the link time-out each), runs as a
// job on the stream peers' pool (StreamPeerJobs) and hands the librtmp handle to the task; each step
// then sends the queued frames as far as the socket takes them, never waiting: a target that takes
// nothing for the link time-out (3 s) ends the connection, as the blocking send with that time-out did.
// stop() ends the task without waiting for it, and the connection with it; the destructor waits for a
// step in progress.
class PushEngine : public IPushEngine {
public:
    // The pauses; tests shorten them.
    struct Timings {
        int retryMs = 3000;
        int linkTimeoutSeconds = 3;
    };

    // Starts the task. The source stream is not owned; it outlives the engine's work (the stream stops
    // its engines before it goes).
    PushEngine(ClientBroadcastStream& source, std::string url, Timings timings);
    PushEngine(ClientBroadcastStream& source, std::string url) : PushEngine(source, std::move(url), Timings()) {}
    ~PushEngine() override;

    void pushMessage(RTMPMessage* message, int liveId) override;
    std::string getUrl() const override { return m_url; }
    bool isConnected() const override { return m_connected; }
    void stop() override;
    int64_t droppedFrames() const { return m_queue.droppedFrames(); }

private:
    class Session;
    struct Link;

    int64_t step(Link& link);
    int64_t startOpening(Link& link);
    int64_t takeOpened(Link& link);
    // The stream's metadata and decoder configurations, then the queued frames as far as the socket
    // takes them; the milliseconds until the next step.
    int64_t beginForwarding(Link& link, int64_t nowMs);
    int64_t forward(Link& link, int64_t nowMs);
    int64_t connectionEnded(Link& link);

    ClientBroadcastStream& m_source;
    const std::string m_url;
    const std::string m_shownUrl;  // the URL without user-info, for the log lines
    const Timings m_timings;
    FrameQueue m_queue;
    std::atomic<bool> m_connected{false};
    // Shared with a connect job, which opens nothing once the engine has stopped.
    const std::shared_ptr<std::atomic<bool>> m_running;
    PacedTaskPool::TaskRef m_task;  // made by the constructor
};
