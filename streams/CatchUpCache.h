#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

class RTMPMessage;

// The audio and video messages since the last video key frame, which a live stream hands to a player
// that joins late. The whole catch-up goes into the joiner's send queue at once, so the cache stays
// within three quarters of the players' send-queue limit of messages (each becomes one queued buffer)
// and within three eighths of their byte limit (bytes of payload): a player whose queue passes half its
// byte limit has its video shed (LiveVideoShedding), and a catch-up of three eighths leaves room below
// that for the headers before it and the live messages that come while the joiner takes it.
// When a group of pictures outgrows that, the cache is emptied and keeps no video until the next key
// frame: joiners then start at that key frame, live, instead of being cut off by their queue limit.
// Without video key frames (an audio-only stream) it keeps the newest messages only.
//
// Not locked: the stream's fan-out guards it with its join lock. It keeps the stream's envelopes by counted
// references: a delivery still hands out a message that the cache has let go of.
class CatchUpCache {
public:
    static constexpr size_t kMaxWithoutKeyFrame = 256;

    // The limits of the players' send queues (start-up sets the byte limit, max_buffer_size, before the
    // first stream exists); the cache of every stream keeps within three eighths of the bytes and three
    // quarters of the messages.
    static void setSendQueueLimits(int64_t maxQueuedBytes, size_t maxQueuedBuffers);
    static int64_t byteLimit();
    static size_t messageLimit();

    CatchUpCache() = default;
    CatchUpCache(const CatchUpCache&) = delete;
    CatchUpCache& operator=(const CatchUpCache&) = delete;

    // Keeps the envelope (an audio or video message whose payload has `payloadBytes`); `keyFrame` for a
    // video key frame. False when it was not kept.
    bool add(std::shared_ptr<RTMPMessage> envelope, bool video, bool keyFrame, int64_t payloadBytes);
    void clear();

    const std::deque<std::shared_ptr<RTMPMessage>>& messages() const { return m_messages; }
    size_t size() const { return m_messages.size(); }
    int64_t bytes() const { return m_bytes; }

private:
    void dropFront();

    std::deque<std::shared_ptr<RTMPMessage>> m_messages;
    std::deque<int64_t> m_sizes;  // the payload bytes of each message
    int64_t m_bytes = 0;
    bool m_waitsForKeyFrame = false;
};
