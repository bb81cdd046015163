#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/RecordingHoldBudget.h"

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
// is counted for the line that says so. It is also a holder of the recordings' budget of all that they
// hold (RecordingHoldBudget), in the share of the address that feeds the stream, which may have it drop its
// oldest messages the same way when the budget is full and this hold holds the most of those that wait (of
// the addresses over their share, when any is): the first such drop is said at once, and all are counted.
//
// The stream's fan-out calls it under its join lock; a drop for the budget comes from whichever thread
// found the budget full, so the hold guards what it keeps with a lock of its own, under which nothing
// else is locked. It keeps the stream's envelopes by counted references, as the catch-up cache does. Made
// by std::make_shared.
class RecordingHold : public RecordingHoldBudget::Holder {
public:
    // What was dropped for the bound and the budget: messages, their payload bytes and the media time they
    // spanned; of the messages, those dropped for the budget of all recordings.
    struct Dropped {
        int64_t messages = 0;
        int64_t bytes = 0;
        int64_t mediaMs = 0;
        int64_t forBudget = 0;
    };

    // What a held message costs beside its payload (its envelope, its message and their counts), charged
    // to the bound with it, so that messages of no payload (data a publisher may send without end) are
    // bounded too.
    static constexpr int64_t kMessageBytes = 256;

    // `name` is the stream's, as the lines say it ("live/stream"); `address` who feeds it, whose share of the
    // budget the hold counts in (RecordingHoldBudget::Holder).
    RecordingHold(RecordingHoldBudget& budget, std::string name, const std::string& address, int64_t maxBytes,
                  int64_t sinceMs);

    // Keeps the envelope, whose payload has `payloadBytes`; `keyFrame` for a video key frame. Charged to the
    // budget first, so never under a lock that a holder's drop takes.
    void add(std::shared_ptr<RTMPMessage> envelope, bool video, bool keyFrame, int64_t payloadBytes);
    // Hands the oldest message over, no longer held nor charged; null once none is left. The hand-over of
    // a hold takes one message at a time, so that what the recorder makes of each does not come on top of
    // all that is held.
    std::shared_ptr<RTMPMessage> takeOldest();

    Dropped dropped() const;
    int64_t maxBytes() const { return maxBytes_; }
    // Since when it holds (platform::realMonotonicMs).
    int64_t sinceMs() const { return sinceMs_; }

protected:
    int64_t shed(const RecordingHoldBudget::Shedding& why) override;

private:
    struct Entry {
        int64_t bytes;
        bool keyFrame;
    };
    // Under mutex_: drops the oldest messages until it holds no more than `keepBytes`, then on up to a key
    // frame (for a stream with video); the bytes charged for them.
    int64_t dropOldestLocked(int64_t keepBytes);
    // Under mutex_: the oldest message goes; what it was charged.
    int64_t dropFrontLocked();

    const std::string name_;
    const int64_t maxBytes_;
    const int64_t sinceMs_;
    mutable std::mutex mutex_;  // guards the members below
    std::deque<std::shared_ptr<RTMPMessage>> messages_;
    std::deque<Entry> entries_;
    int64_t bytes_ = 0;
    bool videoSeen_ = false;
    bool budgetDropSaid_ = false;
    Dropped dropped_;
};
