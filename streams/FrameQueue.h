#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

// One audio or video frame waiting for the sender of a peer (a re-publishing engine, a transcoded
// output), so that a stalled peer never holds up the stream that feeds it.
struct QueuedFrame {
    int32_t timestamp = 0;
    bool video = false;
    bool keyFrame = false;       // a video frame a decoder can start with
    bool configuration = false;  // an AVC or AAC sequence header
    std::vector<uint8_t> body;

    // A frame of an FLV audio or video tag body, classified by its first two bytes.
    static QueuedFrame of(bool video, int32_t timestamp, const uint8_t* body, size_t length);
    // Whether an FLV audio or video tag body is an AVC or AAC sequence header.
    static bool isConfiguration(bool video, const uint8_t* body, size_t length);
};

// A bounded queue between a stream's producer (push, never blocking) and one sender (pop: a task's
// steps take what waits without waiting).
// When the frames waiting would pass the byte limit, the waiting frames are dropped and so is every new
// one up to the next video key frame, so that the peer resumes with a picture it can decode; only the
// latest sequence header of each kind survives a drop, and a new header replaces one that waits with no
// frame of its kind after it, so repeated headers never grow the queue. A queue that has seen no video
// drops only what waits. Safe from any thread.
class FrameQueue {
public:
    static constexpr int64_t kDefaultMaxBytes = 8 << 20;

    explicit FrameQueue(int64_t maxBytes = kDefaultMaxBytes) : m_maxBytes(maxBytes) {}

    void push(QueuedFrame frame);
    // The oldest frame; false when none waits or the queue was stopped.
    [[nodiscard]] bool pop(QueuedFrame& out);
    // Drops what waits (not counted as dropped: the peer is gone).
    void clear();
    // Ends the queue for good: pop returns false from now on.
    void stop();
    // Frames dropped because the peer was too slow.
    int64_t droppedFrames() const;

private:
    // Under m_mutex: the waiting header of that kind that the next one makes useless; every waiting frame
    // but the latest header of each kind.
    void dropWaitingHeaderLocked(bool video);
    void dropMediaLocked();

    mutable std::mutex m_mutex;
    std::deque<QueuedFrame> m_frames;
    int64_t m_bytes = 0;
    const int64_t m_maxBytes;
    bool m_sawVideo = false;
    bool m_waitForKeyFrame = false;
    bool m_stopped = false;
    int64_t m_dropped = 0;
};
