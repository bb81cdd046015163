#pragma once

#include <cstdint>
#include <deque>
#include <memory>

class RTMPMessage;

// What a stream recorded at publish sends before its recording begins. The start waits for the record
// index (the channel's records say whether it continues a file), whose lock file another program may
// hold, and for the disk threads of the channel's folder, whose disk may not answer; the stream's
// messages wait here meanwhile, so that the recording holds the publication from its first message, as a
// recorder's writer holds what comes while its file cannot be opened.
//
// Bounded as a recorder's writer is, each message charged its payload and kMessageBytes: past the bound
// the oldest messages go, up to the next video key
// frame (any message for a stream without video), so that what is kept plays from its start; what went
// is counted for the line that says so.
//
// Not locked: the stream's fan-out guards it with its join lock. It keeps the stream's envelopes by counted
// references, as the catch-up cache does.
class RecordingHold {
public:
    // What was dropped for the bound: messages, their payload bytes and the media time they spanned.
    struct Dropped {
        int64_t messages = 0;
        int64_t bytes = 0;
        int64_t mediaMs = 0;
    };

    // What a held message costs beside its payload (its envelope, its message and their counts), charged
    // to the bound with it, so that messages of no payload (data a publisher may send without end) are
    // bounded too.
    static constexpr int64_t kMessageBytes = 256;

    RecordingHold(int64_t maxBytes, int64_t sinceMs) : maxBytes_(maxBytes), sinceMs_(sinceMs) {}
    RecordingHold(const RecordingHold&) = delete;
    RecordingHold& operator=(const RecordingHold&) = delete;

    // Keeps the envelope, whose payload has `payloadBytes`; `keyFrame` for a video key frame.
    void add(std::shared_ptr<RTMPMessage> envelope, bool video, bool keyFrame, int64_t payloadBytes);

    const std::deque<std::shared_ptr<RTMPMessage>>& messages() const { return messages_; }
    const Dropped& dropped() const { return dropped_; }
    int64_t maxBytes() const { return maxBytes_; }
    // Since when it holds (platform::realMonotonicMs).
    int64_t sinceMs() const { return sinceMs_; }

private:
    struct Entry {
        int64_t bytes;
        bool keyFrame;
    };
    void dropFront();

    const int64_t maxBytes_;
    const int64_t sinceMs_;
    std::deque<std::shared_ptr<RTMPMessage>> messages_;
    std::deque<Entry> entries_;
    int64_t bytes_ = 0;
    bool videoSeen_ = false;
    Dropped dropped_;
};
