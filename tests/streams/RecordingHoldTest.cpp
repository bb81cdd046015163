// What a stream holds for the recording its publish begins: the recorder that joins from the hold gets
// every message once, the held ones first and in order, then the live ones; past its bound the hold lets
// the oldest go up to a key frame and counts what went.
#include "streams/StreamFanOut.h"

#include "media/RTMPMessage.h"
#include "tests/streams/StreamTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A stream's fan-out fed video frames of 100 payload bytes whose third byte tags them.
class RecordingHoldTest : public testing::Test {
protected:
    void video(bool key, uint8_t tag) {
        std::vector<uint8_t> body(100, 0);
        body[0] = key ? 0x17 : 0x27;
        body[1] = 0x01;
        body[2] = tag;
        auto envelope = std::make_shared<RTMPMessage>();
        envelope->setBody(videoMessage(body, time += 40).release());
        StreamFanOut::Caching caching;
        caching.keep = true;
        caching.video = true;
        caching.keyFrame = key;
        caching.payloadBytes = 100;
        (void)fanOut.deliver(envelope, 0, caching);
    }
    static std::string tagsOf(RecordingConsumer& consumer) {
        std::string tags;
        for (const Received& item : consumer.received()) tags += static_cast<char>(item.payload[2]);
        return tags;
    }

    StreamFanOut fanOut;
    int32_t time = 0;
};

TEST_F(RecordingHoldTest, TheRecorderGetsEveryMessageSinceTheHoldOnceHeldOnesFirst) {
    video(true, 'x');  // before the publish's hold: not the recording's
    fanOut.holdForRecording(10 * (100 + RecordingHold::kMessageBytes), 1);
    EXPECT_EQ(fanOut.holdingSinceMs(), 1);
    for (const char tag : std::string("KabKcd")) video(tag == 'K', static_cast<uint8_t>(tag));
    RecordingConsumer recorder("FileConsumer", ConsumerKind::kRecorder);
    const auto handed = fanOut.joinFromHold(&recorder, 0);
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(handed->dropped.messages, 0);
    EXPECT_EQ(fanOut.holdingSinceMs(), 0) << "the hold ends with the hand-over";
    video(false, 'e');
    EXPECT_EQ(tagsOf(recorder), "KabKcde");
    // A later recorder joins as any consumer, from the catch-up cache.
    RecordingConsumer later("FileConsumer", ConsumerKind::kRecorder);
    EXPECT_FALSE(fanOut.joinFromHold(&later, 0).has_value());
    (void)fanOut.leave(&recorder);
}

TEST_F(RecordingHoldTest, PastItsBoundTheOldestGoUpToAKeyFrameAndAreCounted) {
    fanOut.holdForRecording(5 * (100 + RecordingHold::kMessageBytes), 1);  // five frames
    for (const char tag : std::string("KabKcdef")) video(tag == 'K', static_cast<uint8_t>(tag));
    RecordingConsumer recorder("FileConsumer", ConsumerKind::kRecorder);
    const auto handed = fanOut.joinFromHold(&recorder, 0);
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(tagsOf(recorder), "Kcdef");
    EXPECT_EQ(handed->dropped.messages, 3);
    EXPECT_EQ(handed->dropped.bytes, 300);
    EXPECT_EQ(handed->dropped.mediaMs, 120);
    EXPECT_EQ(handed->maxBytes, 5 * (100 + RecordingHold::kMessageBytes));
    (void)fanOut.leave(&recorder);
}

// Messages of no payload (data a publisher sends without end) are charged what holding them costs.
TEST_F(RecordingHoldTest, MessagesWithoutPayloadAreBoundedToo) {
    fanOut.holdForRecording(10 * RecordingHold::kMessageBytes, 1);
    for (int i = 0; i < 1000; ++i) {
        auto envelope = std::make_shared<RTMPMessage>();
        envelope->setBody(audioMessage({}, time += 1).release());
        (void)fanOut.deliver(envelope, 0, StreamFanOut::Caching());
    }
    RecordingConsumer recorder("FileConsumer", ConsumerKind::kRecorder);
    const auto handed = fanOut.joinFromHold(&recorder, 0);
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(recorder.received().size(), 10u);
    EXPECT_EQ(handed->dropped.messages, 990);
    EXPECT_EQ(handed->dropped.bytes, 0);
    (void)fanOut.leave(&recorder);
}

TEST_F(RecordingHoldTest, AnEndedHoldHandsNothingOver) {
    fanOut.holdForRecording(1000, 1);
    video(true, 'K');
    fanOut.endHold();
    RecordingConsumer recorder("FileConsumer", ConsumerKind::kRecorder);
    EXPECT_FALSE(fanOut.joinFromHold(&recorder, 0).has_value());
    EXPECT_TRUE(recorder.received().empty());
}

}  // namespace
