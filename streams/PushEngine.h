#pragma once

#include "streams/FrameQueue.h"
#include "streams/IPushEngine.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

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
// the engine exists. After each connect the target gets the stream's metadata and decoder
// configurations, then the media from the next video key frame on.
//
// Threads: the stream calls pushMessage under its consumer lock; it only queues (FrameQueue), so a
// stalled target never holds up the stream's players. The engine's own thread owns the librtmp handle
// from allocation to free and does every connect and send; a send that blocks for 3 s (the socket's
// send time-out) ends the connection. stop() ends the thread's work at once; the destructor joins it.
class PushEngine : public IPushEngine {
public:
    // The pauses; tests shorten them.
    struct Timings {
        int retryMs = 3000;
        int linkTimeoutSeconds = 3;
    };

    // Starts the thread. The source stream is not owned; it outlives the engine's work (the stream
    // stops its engines before it goes).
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

    void run();
    // Sends frames until the connection fails or the engine stops.
    void forward(Session& session);
    bool waitUnlessStopped(int milliseconds);

    ClientBroadcastStream& m_source;
    const std::string m_url;
    const Timings m_timings;
    FrameQueue m_queue;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_running{true};
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    int m_openSocket = -1;  // m_wakeMutex: the connection's socket while media flow
    std::thread m_thread;
};
