#pragma once

#include "netlib/BaseObject.h"

class RTMPMessage;

// What a live stream treats apart among its consumers: push engines (which it stops and hands to
// deferred deletion when it lets them go) and recorders (which stay when players are moved or removed).
// A consumer tells its kind when it joins a stream; nothing asks it for each message.
enum class ConsumerKind { kPlayer, kPushEngine, kRecorder };

// The receiver of a stream's messages. The base pushMessage puts the timestamps of the messages it is
// given onto one continuous timeline for this consumer: the first message keeps its time, later ones
// keep their spacing, and the first one after resetTimeline follows the previous one by 10 ms whatever
// its own time. The message itself is never changed: a live stream hands one message to all its
// consumers, each of which sends it at its own time (timelineTimestamp). Not locked: the stream feeding
// the consumer serialises the calls.
class IConsumer : public BaseObject {
public:
    static constexpr int kResetStep = 10;

    ~IConsumer() override = default;

    // Refreshes the consumer's activity time and places the wrapped message on the consumer's timeline.
    // Consumers that deliver the message call this first. The live-channel id is for the overrides.
    virtual void pushMessage(RTMPMessage* message, int liveId);
    // The kind a stream knows the consumer by from when it joins.
    virtual ConsumerKind consumerKind() const { return ConsumerKind::kPlayer; }

    // The next message continues the timeline 10 ms after the last one, without a jump. Called when the
    // consumer is moved from one stream to another.
    void resetTimeline() { reset_ = true; }

protected:
    // The time of the message last given to the base pushMessage, on this consumer's timeline.
    int timelineTimestamp() const { return base_; }

private:
    int base_ = 0;                 // the time given to the last message placed
    int lastSourceTimestamp_ = -1;
    // Whether a message has fixed the timeline. Kept apart from the last source time, for which -1
    // (0xFFFFFFFF) is an ordinary time just before the wrap.
    bool started_ = false;
    bool reset_ = false;
};
