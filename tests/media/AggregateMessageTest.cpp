/*
 * Checks how an aggregate body of back-to-back FLV tags is decoded and split into separate
 * messages. Each test builds a body with flvTag and decodes it from a buffer. It then calls
 * getMessages, which hands the split messages to the caller to delete; split collects their class
 * names and timestamps for comparison. The cases cover timing against the aggregate's own
 * timestamp, 32-bit wrap of tag times, handing over payloads, and rejecting bodies that stop or
 * overrun partway through a tag.
 */
#include "media/AggregateMessage.h"
#include "media/MediaMessages.h"
#include "tests/media/MediaTestBytes.h"

#include <gtest/gtest.h>

using namespace mediatest;

namespace {

// One FLV tag: header (type, u24 size, u24 time, u8 time extension, u24 stream id), data and the u32
// previous-tag size.
Bytes flvTag(uint8_t type, uint32_t time, const Bytes& data) {
    // The data size fills only a u24 field, so the malformed test sets oversized values by
    // patching bytes 1 to 3 directly.
    uint32_t size = static_cast<uint32_t>(data.size());
    // The low 24 bits of the time go big-endian into bytes 4 to 6 and the top byte into byte 7, so
    // 0xFFFFFFF0 becomes FF FF F0 then FF.
    Bytes header{type,
                 static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size),
                 static_cast<uint8_t>(time >> 16), static_cast<uint8_t>(time >> 8), static_cast<uint8_t>(time),
                 static_cast<uint8_t>(time >> 24),
                 0, 0, 0};
    // The trailer counts the 11-byte header plus the data, so a 2-byte payload gives 13, written
    // as 00 00 00 0D.
    uint32_t previous = 11 + size;
    return join({header, data, {static_cast<uint8_t>(previous >> 24), static_cast<uint8_t>(previous >> 16),
                                static_cast<uint8_t>(previous >> 8), static_cast<uint8_t>(previous)}});
}

struct Split {
    std::string className;
    int timestamp;
};

// Takes ownership of every message getMessages returns and deletes it after copying its name and
// timestamp.
std::vector<Split> split(AggregateMessage& aggregate) {
    std::vector<BaseMessage*> messages;
    aggregate.getMessages(messages);
    std::vector<Split> result;
    for (BaseMessage* message : messages) {
        result.push_back({message->getClassName(), message->getTimestamp()});
        delete message;
    }
    return result;
}

}  // namespace

TEST(AggregateMessageTest, SplitsAreTimedFromTheAggregatesOwnTimestamp) {
    // The tags are video (9), audio (8), data (18) and video, yet only three messages come back,
    // so the data tag yields none.
    Bytes body = join({flvTag(9, 1000, {0x17, 0x01}), flvTag(8, 1020, {0xAF, 0x01}), flvTag(18, 1030, {0x02}),
                       flvTag(9, 1040, {0x27, 0x01})});
    // Stamped after splitting, as the chunk decoder does.
    AggregateMessage first;
    ASSERT_TRUE(first.decode(bufferOf(body).get()));
    // Setting the timestamp after decode still applies: each split gets this value plus its tag
    // time minus the first tag's time, e.g. 70000 + (1020 - 1000) = 70020.
    first.setTimestamp(70000);
    auto messages = split(first);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].className, "VideoMessage");
    EXPECT_EQ(messages[0].timestamp, 70000);
    EXPECT_EQ(messages[1].className, "AudioMessage");
    EXPECT_EQ(messages[1].timestamp, 70020);
    EXPECT_EQ(messages[2].timestamp, 70040);

    // A second aggregate, say from another publisher, is timed on its own, not from the first's origin.
    AggregateMessage second;
    // Here the timestamp is set before decode, and the origin is this aggregate's own first tag
    // (5000), so 5033 maps to 500 + 33 = 533.
    second.setTimestamp(500);
    ASSERT_TRUE(second.decode(bufferOf(join({flvTag(9, 5000, {0x17}), flvTag(9, 5033, {0x27})})).get()));
    auto later = split(second);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].timestamp, 500);
    EXPECT_EQ(later[1].timestamp, 533);
}

TEST(AggregateMessageTest, TagTimesUseTheExtensionByteAndWrapLikeTheWire) {
    AggregateMessage aggregate;
    // The first time needs the extension byte, and the offset is taken modulo 2^32: 0x10 -
    // 0xFFFFFFF0 = 0x20, so the second split is -16 + 32 = 16.
    ASSERT_TRUE(aggregate.decode(
        bufferOf(join({flvTag(9, 0xFFFFFFF0u, {0x17}), flvTag(9, 0x00000010u, {0x27})})).get()));
    aggregate.setTimestamp(-16);  // 0xFFFFFFF0 as the decoder's int
    auto messages = split(aggregate);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].timestamp, -16);
    EXPECT_EQ(messages[1].timestamp, 16);
}

TEST(AggregateMessageTest, PayloadsAreTheTagData) {
    AggregateMessage aggregate;
    ASSERT_TRUE(aggregate.decode(bufferOf(flvTag(9, 0, {0x17, 0x01, 0x02})).get()));
    std::vector<BaseMessage*> messages;
    aggregate.getMessages(messages);
    ASSERT_EQ(messages.size(), 1u);
    std::unique_ptr<VideoMessage> video(static_cast<VideoMessage*>(messages[0]));
    EXPECT_EQ(bytesOf(*video->getData()), (Bytes{0x17, 0x01, 0x02}));
    // The payload's first byte 0x17 has upper nibble 1, which is the frame type reported.
    EXPECT_EQ(video->getFrameType(), 1);
    messages.clear();
    aggregate.getMessages(messages);  // handed over once only
    EXPECT_TRUE(messages.empty());
}

TEST(AggregateMessageTest, MalformedBodiesFailAndFreeWhatWasSplit) {
    Bytes good = flvTag(9, 0, {0x17, 0x01});
    Bytes sizeBeyondBody = flvTag(9, 40, {0x27, 0x01});
    // Byte 3 is the low byte of the u24 size field.
    sizeBeyondBody[3] = 0x10;  // data size 16 while 2 bytes and the previous-tag size follow
    Bytes hugeSize = flvTag(8, 40, {0xAF});
    hugeSize[1] = hugeSize[2] = hugeSize[3] = 0xFF;
    Bytes dataTagCut = flvTag(18, 0, {1});
    // Drops the 4-byte trailer, leaving the header and one data byte.
    dataTagCut.resize(dataTagCut.size() - 4);
    struct Case {
        const char* what;
        Bytes body;
    };
    const Case cases[] = {
        {"tag header cut short", join({good, {9, 0, 0, 2, 0, 0}})},
        {"data beyond the body", join({good, sizeBeyondBody})},
        {"data size 0xFFFFFF", join({good, hugeSize})},
        {"last tag without its previous-tag size", Bytes(good.begin(), good.end() - 4)},
        {"previous-tag size cut short", Bytes(good.begin(), good.end() - 1)},
        {"data tag without its previous-tag size", join({good, dataTagCut})},
    };
    for (const Case& c : cases) {
        AggregateMessage aggregate;
        auto body = bufferOf(c.body);
        EXPECT_FALSE(aggregate.decode(body.get())) << c.what;
        EXPECT_LE(body->position(), body->limit()) << c.what;
        // The aggregate is dropped with what it split; LeakSanitizer checks nothing stays behind.
    }
    // good is 17 bytes (11 header, 2 data, 4 trailer), and every shorter prefix must fail, whereas
    // an empty body holds zero tags and succeeds.
    for (size_t length = 1; length < good.size(); ++length) {
        AggregateMessage aggregate;
        EXPECT_FALSE(aggregate.decode(bufferOf(Bytes(good.begin(), good.begin() + static_cast<long>(length))).get()))
            << length;
    }
    AggregateMessage empty;
    EXPECT_TRUE(empty.decode(bufferOf({}).get()));
}
