#pragma once

#include "netlib/BaseObject.h"

class RTMPMessage;

// The receiver of a stream's messages. The base pushMessage puts the timestamps of the messages it is
// given onto one continuous timeline for this consumer: the first message keeps its time, later ones
// keep their spacing, and the first one after resetTimeline follows the previous one by 10 ms whatever
// its own time. Not locked: the stream feeding the consumer serialises the calls.
class IConsumer : public BaseObject {
public:
    static constexpr int kResetStep = 10;

    ~IConsumer() override = default;

    // Refreshes the consumer's activity time and rebases the wrapped message's timestamp in place.
    // Consumers that deliver the message call this first. The live-channel id is for the overrides.
    virtual void pushMessage(RTMPMessage* message, int liveId);

    // The next message continues the timeline 10 ms after the last one, without a jump. Called when the
    // consumer is moved from one stream to another.
    void resetTimeline() { reset_ = true; }

private:
    int base_ = 0;                 // the time given to the last rebased message
    int lastSourceTimestamp_ = -1;
    // Whether a message has fixed the timeline. Kept apart from the last source time, for which -1
    // (0xFFFFFFFF) is an ordinary time just before the wrap.
    bool started_ = false;
    bool reset_ = false;
};
