// What a stream holds for the recording its publish begins: the recorder that joins from the hold gets
// every message once, the held ones first and in order, then the live ones; past its bound, or when the
// recordings' budget of all they hold is full and it holds the most, the hold lets the oldest go up to a
// key frame and counts what went.
#include "streams/StreamFanOut.h"

#include "media/RTMPMessage.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A stream's fan-out fed video frames of 100 payload bytes whose third byte tags them; its holds are
// charged to a budget of the test's own.
class RecordingHoldTest : public testing::Test {
protected:
    static constexpr int64_t kFrameCost = 100 + RecordingHold::kMessageBytes;

    void video(bool key, uint8_t tag) { video(fanOut, key, tag); }
    void video(StreamFanOut& to, bool key, uint8_t tag) {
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
        (void)to.deliver(envelope, 0, caching);
    }
    static std::string tagsOf(RecordingConsumer& consumer) {
        std::string tags;
        for (const Received& item : consumer.received()) tags += static_cast<char>(item.payload[2]);
        return tags;
    }

    RecordingHoldBudget budget{int64_t{1} << 30};
    StreamFanOut fanOut{budget};
    int32_t time = 0;
};

TEST_F(RecordingHoldTest, TheRecorderGetsEveryMessageSinceTheHoldOnceHeldOnesFirst) {
    video(true, 'x');  // before the publish's hold: not the recording's
    fanOut.holdForRecording(10 * kFrameCost, 1, "live/a", "127.0.0.1");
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
    fanOut.holdForRecording(5 * kFrameCost, 1, "live/a", "127.0.0.1");  // five frames
    for (const char tag : std::string("KabKcdef")) video(tag == 'K', static_cast<uint8_t>(tag));
    RecordingConsumer recorder("FileConsumer", ConsumerKind::kRecorder);
    const auto handed = fanOut.joinFromHold(&recorder, 0);
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(tagsOf(recorder), "Kcdef");
    EXPECT_EQ(handed->dropped.messages, 3);
    EXPECT_EQ(handed->dropped.bytes, 300);
    EXPECT_EQ(handed->dropped.mediaMs, 120);
    EXPECT_EQ(handed->maxBytes, 5 * kFrameCost);
    EXPECT_EQ(handed->dropped.forBudget, 0);
    (void)fanOut.leave(&recorder);
}

// Messages of no payload (data a publisher sends without end) are charged what holding them costs.
TEST_F(RecordingHoldTest, MessagesWithoutPayloadAreBoundedToo) {
    fanOut.holdForRecording(10 * RecordingHold::kMessageBytes, 1, "live/a", "127.0.0.1");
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
    fanOut.holdForRecording(1000, 1, "live/a", "127.0.0.1");
    video(true, 'K');
    fanOut.endHold();
    RecordingConsumer recorder("FileConsumer", ConsumerKind::kRecorder);
    EXPECT_FALSE(fanOut.joinFromHold(&recorder, 0).has_value());
    EXPECT_TRUE(recorder.received().empty());
    EXPECT_EQ(budget.used(), 0) << "what it held is no longer charged";
}

// Two streams held for recordings that cannot begin, with room for eight frames in all: the newer stream's
// frames are kept, and the older one, which holds the most, lets its oldest go up to a key frame, with one
// line at the first drop; its hand-over counts them as dropped for the recordings' budget. What a hold
// holds is charged until it is handed over.
TEST_F(RecordingHoldTest, WhenTheRecordingsBudgetIsFullTheHoldThatHoldsTheMostDropsItsOldest) {
    testsupport::LogCapture log;
    budget.setLimit(8 * kFrameCost);
    StreamFanOut newer(budget);
    fanOut.holdForRecording(100 * kFrameCost, 1, "live/older", "127.0.0.1");
    newer.holdForRecording(100 * kFrameCost, 2, "live/newer", "127.0.0.1");
    for (const char tag : std::string("KabKcdKe")) video(tag == 'K', static_cast<uint8_t>(tag));
    EXPECT_EQ(budget.used(), 8 * kFrameCost);
    for (const char tag : std::string("Kfg")) video(newer, tag == 'K', static_cast<uint8_t>(tag));
    video(true, 'K');  // the older one's own frame makes it drop again, now up to its next key frame
    EXPECT_LE(budget.used(), 8 * kFrameCost);

    RecordingConsumer olderRecorder("FileConsumer", ConsumerKind::kRecorder);
    RecordingConsumer newerRecorder("FileConsumer", ConsumerKind::kRecorder);
    const auto olderHanded = fanOut.joinFromHold(&olderRecorder, 0);
    const auto newerHanded = newer.joinFromHold(&newerRecorder, 0);
    ASSERT_TRUE(olderHanded.has_value());
    ASSERT_TRUE(newerHanded.has_value());
    EXPECT_EQ(tagsOf(newerRecorder), "Kfg");
    EXPECT_EQ(newerHanded->dropped.messages, 0);
    EXPECT_EQ(tagsOf(olderRecorder), "KeK");
    EXPECT_EQ(olderHanded->dropped.messages, 6);
    EXPECT_EQ(olderHanded->dropped.forBudget, 6);
    EXPECT_EQ(olderHanded->dropped.bytes, 600);
    EXPECT_EQ(budget.used(), 0);
    const std::string said = "WARN recording of live/older: what recordings hold in memory for their disks";
    EXPECT_TRUE(log.contains(said + ", 2.78 K, has reached its bound of 0 MB")) << log.text();
    EXPECT_EQ(log.text().find(said), log.text().rfind(said)) << "said once\n" << log.text();
    EXPECT_EQ(log.text().find("live/newer"), std::string::npos) << log.text();
    (void)fanOut.leave(&olderRecorder);
    (void)newer.leave(&newerRecorder);
}

}  // namespace
