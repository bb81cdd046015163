#pragma once

class RTMPMessage;

// Thins the video of a consumer that falls behind. The consumer moves the dropper to state 1 (drop
// disposable frames) or 2 (key frames only) with resetToState; the dropper then climbs back to state 0
// one key frame at a time, and only while nothing is pending for the consumer:
//
//   state 0: every frame passes.
//   state 1: key and inter frames pass, disposable ones do not; a key frame with nothing pending -> 0.
//   state 2: key frames only; a key frame with nothing pending -> 3.
//   state 3: key frames only; a key frame with nothing pending -> 1.
//   other:   nothing passes.
//
// Messages whose body is not video always pass. One dropper per consumer; not synchronised.
class VideoFrameDropper {
public:
    virtual ~VideoFrameDropper() = default;

    void reset() { state_ = 0; }
    void resetToState(int state) { state_ = state; }
    int state() const { return state_; }
    bool canSendPacket(RTMPMessage* message, int pending);

private:
    int state_ = 0;
};
