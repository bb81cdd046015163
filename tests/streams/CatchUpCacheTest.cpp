// The catch-up a live stream gives late joiners: within the players' send-queue limits in bytes and in
// messages, and always from a key frame.
#include "streams/CatchUpCache.h"

#include "netlib/IoSession.h"
#include "streams/ClientBroadcastStream.h"
#include "tests/streams/StreamTestSupport.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Send queues of 8000 bytes and 40 buffers: catch-ups of at most 3000 payload bytes and 30 messages.
class CatchUpCacheTest : public testing::Test {
protected:
    void SetUp() override {
        CatchUpCache::setSendQueueLimits(8000, 40);
        stream.setTimings(fastTimings());
        stream.start();
    }
    void TearDown() override {
        stream.close();
        CatchUpCache::setSendQueueLimits(5242880, IoSession::maxQueuedBuffers);
    }
    // A video frame of `size` payload bytes whose third byte is `tag`.
    void video(bool key, size_t size, uint8_t tag) {
        Bytes body(size, 0);
        body[0] = key ? 0x17 : 0x27;
        body[1] = 0x01;
        body[2] = tag;
        stream.pushMessage(videoMessage(body, time += 40).get());
    }
    void audio(uint8_t tag) { stream.pushMessage(audioMessage({0xAF, 0x01, tag}, time += 20).get()); }
    // What a player joining now is given: the tag of each video frame, "a" for each audio frame.
    std::string joinerGets() {
        RecordingConsumer joiner;
        stream.subscribe(&joiner);
        stream.unsubscribe(&joiner);
        std::string got;
        for (const Received& item : joiner.received()) {
            got += item.className == "VideoMessage" ? static_cast<char>(item.payload[2]) : 'a';
        }
        return got;
    }

    ClientBroadcastStream stream;
    int32_t time = 0;
};

// Below half the bytes, where a player's video starts being shed: a joiner's catch-up never starts it.
TEST_F(CatchUpCacheTest, DefaultLimitsAreThreeEighthsOfTheBytesAndThreeQuartersOfTheBuffersOfTheSendQueue) {
    CatchUpCache::setSendQueueLimits(5242880, IoSession::maxQueuedBuffers);
    EXPECT_EQ(CatchUpCache::byteLimit(), 1966080);
    EXPECT_EQ(CatchUpCache::messageLimit(), 1500u);
}

TEST_F(CatchUpCacheTest, AGroupOfPicturesTooLargeForTheQueueStartsJoinersAtTheNextKeyFrame) {
    video(true, 1000, 'K');
    video(false, 1000, 'P');
    audio(1);
    video(false, 990, 'Q');
    EXPECT_EQ("KPaQ", joinerGets()) << "3000 bytes fit";
    EXPECT_LE(stream.gopCacheBytes(), CatchUpCache::byteLimit());

    video(false, 1000, 'R');  // one byte too many: the catch-up waits for the next key frame
    EXPECT_EQ("", joinerGets());
    audio(2);
    video(false, 100, 'S');
    EXPECT_EQ("a", joinerGets()) << "audio meanwhile, no video before a key frame";
    video(true, 500, 'L');
    video(false, 100, 'T');
    EXPECT_EQ("LT", joinerGets());
}

TEST_F(CatchUpCacheTest, AKeyFrameLargerThanTheQueueIsNotCachedNorAreItsInterFrames) {
    video(true, 5000, 'K');
    video(false, 100, 'P');
    EXPECT_EQ("", joinerGets());
    EXPECT_EQ(stream.gopCacheBytes(), 0);
    video(true, 100, 'L');
    EXPECT_EQ("L", joinerGets());
}

TEST_F(CatchUpCacheTest, MoreMessagesThanTheQueueTakesStartJoinersAtTheNextKeyFrame) {
    video(true, 10, 'K');
    for (int i = 0; i < 29; ++i) audio(static_cast<uint8_t>(i));
    EXPECT_EQ(30u, stream.gopCacheSize());
    EXPECT_EQ('K', joinerGets()[0]);
    audio(99);
    EXPECT_EQ(1u, stream.gopCacheSize()) << "the 31st message starts over";
    EXPECT_EQ("a", joinerGets());
}

}  // namespace
