/*
 * Tests how IConsumer rebases message timestamps onto one timeline and records when it last saw a
 * message. push sends an RTMPMessage holding an AudioMessage with a chosen source timestamp
 * through pushMessage. It checks that the message keeps that timestamp and reads the rebased value
 * through RecordingConsumer, which makes timelineTimestamp public. run replays pushes and
 * resetTimeline calls on a fresh consumer, so each case starts with no history.
 */
#include "media/ControlMessages.h"
#include "media/IConsumer.h"
#include "media/MediaMessages.h"
#include "media/RTMPMessage.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

class RecordingConsumer : public IConsumer {
public:
    const char* getClassName() const override { return "RecordingConsumer"; }
    using IConsumer::timelineTimestamp;
};

// Pushes a message stamped `source` through the consumer and returns the rebased time; the message
// itself keeps its own.
int push(RecordingConsumer& consumer, int source) {
    RTMPMessage envelope;
    envelope.setBody(new AudioMessage(nullptr, 0));
    envelope.getBody()->setTimestamp(source);
    consumer.pushMessage(&envelope, 0);
    EXPECT_EQ(envelope.getBody()->getTimestamp(), source) << "the message is not changed";
    return consumer.timelineTimestamp();
}

// source and expected are ignored for Reset steps.
struct Step {
    enum Kind { Push, Reset } kind;
    int source;
    int expected;
};

void run(const char* what, std::initializer_list<Step> steps) {
    RecordingConsumer consumer;
    int index = 0;
    for (const Step& step : steps) {
        if (step.kind == Step::Reset) {
            consumer.resetTimeline();
        } else {
            EXPECT_EQ(push(consumer, step.source), step.expected) << what << ", step " << index;
        }
        ++index;
    }
}

constexpr Step::Kind P = Step::Push;
constexpr Step::Kind R = Step::Reset;

}  // namespace

// The first message keeps its own time, and later ones keep their spacing from it.
TEST(IConsumerTest, RebasesOntoOneTimeline) {
    run("steady", {{P, 1000, 1000}, {P, 1040, 1040}, {P, 1080, 1080}});
    run("first message at 0", {{P, 0, 0}, {P, 33, 33}});
    // After a reset, the next message lands 10 ms after the last rebased time: 1080 + 10 = 1090.
    // The next keeps its 40 ms step, reaching 1130.
    run("reset continues 10 ms later",
        {{P, 1000, 1000}, {P, 1040, 1040}, {P, 1080, 1080}, {R, 0, 0}, {P, 0, 1090}, {P, 40, 1130}});
    // Two resets in a row still add only 10: 500 + 10 = 510, however far the source jumped.
    run("two resets add 10 ms once", {{P, 500, 500}, {R, 0, 0}, {R, 0, 0}, {P, 90000, 510}, {P, 90020, 530}});
    // A reset with no earlier message leaves the first message at its own time.
    run("reset before the first message", {{R, 0, 0}, {P, 700, 700}, {P, 720, 720}});
    // Without a reset, a backwards jump is followed as is: 5040 to 4000 moves the timeline back by
    // 1040.
    run("backwards jump moves back by as much", {{P, 5000, 5000}, {P, 5040, 5040}, {P, 4000, 4000}, {P, 4040, 4040}});
    // Once the reset has placed 20 at 100010, a step back to 0 moves the timeline 20 ms back, to
    // 99990.
    run("jump into the past after a reset",
        {{P, 100000, 100000}, {R, 0, 0}, {P, 20, 100010}, {P, 0, 99990}, {P, 60, 100050}});
    // A source crossing the 32-bit wrap keeps its spacing; the rebased time wraps the same way.
    run("signed wrap", {{P, INT_MAX - 20, INT_MAX - 20}, {P, INT_MIN + 19, INT_MIN + 19}, {P, INT_MIN + 59, INT_MIN + 59}});
    // -40 to 0 to 40 crosses the unsigned wrap with its 40 ms steps unchanged.
    run("unsigned wrap", {{P, -40, -40}, {P, 0, 0}, {P, 40, 40}});
    run("source passing through 0xFFFFFFFF after a reset",
        {{P, 1000, 1000}, {R, 0, 0}, {P, -21, 1010}, {P, -1, 1030}, {P, 19, 1050}});
    // INT_MAX - 5 + 10 wraps to INT_MIN + 4.
    run("wrap of the rebased time after a reset",
        {{P, INT_MAX - 5, INT_MAX - 5}, {R, 0, 0}, {P, 0, INT_MIN + 4}, {P, 30, INT_MIN + 34}});
}

TEST(IConsumerTest, OnlyEnvelopesWithABodyMoveTheTimelineButEveryMessageCountsAsActivity) {
    platform::ManualClock clock;  // starts at 1,000,000 ms
    platform::ScopedClockOverride useClock(clock);
    RecordingConsumer consumer;
    EXPECT_EQ(push(consumer, 100), 100);

    clock.advanceMs(500);
    RTMPMessage emptyEnvelope;
    consumer.pushMessage(&emptyEnvelope, 0);
    // An envelope without a body leaves the timeline alone but sets getTime to the clock: 1000000
    // + 500.
    EXPECT_EQ(consumer.getTime(), 1000500);

    clock.advanceMs(500);
    consumer.pushMessage(nullptr, 0);
    // A null message also counts as activity.
    EXPECT_EQ(consumer.getTime(), 1001000);

    // An envelope of a kind of its own is not rebased: only the stream's envelope is.
    class OtherEnvelope : public RTMPMessage {
    public:
        const char* getClassName() const override { return "OtherEnvelope"; }
        MessageKind kind() const override { return MessageKind::kOther; }
    };
    clock.advanceMs(500);
    OtherEnvelope other;
    other.setBody(new AudioMessage(nullptr, 0));
    other.getBody()->setTimestamp(99999);
    consumer.pushMessage(&other, 0);
    EXPECT_EQ(other.getBody()->getTimestamp(), 99999);
    // The timeline still holds 100, the value from the last stream envelope.
    EXPECT_EQ(consumer.timelineTimestamp(), 100);
    EXPECT_EQ(consumer.getTime(), 1001500);

    EXPECT_EQ(push(consumer, 140), 140);  // spacing from 100, untouched by the messages in between
}
