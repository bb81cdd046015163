#include "rtmp/RtmpProtocolEncoder.h"

#include <gtest/gtest.h>

#include "RtmpTestBytes.h"
#include "media/AggregateMessage.h"
#include "media/ControlMessages.h"
#include "media/MediaMessages.h"
#include "rtmp/Header.h"
#include "rtmp/InvokeMessage.h"

using namespace rtmptest;

namespace {

Packet* packetOf(int channel, int time, int streamId, BaseMessage* message) {
    Header* header = new Header();
    header->channelId = channel;
    header->setTimer(time);
    header->streamId = streamId;
    header->dataType = message->getDataType();
    return new Packet(header, message);
}

Packet* video(int channel, int time, int length) {
    Bytes body = filler(length);
    return packetOf(channel, time, 1, new VideoMessage(body.data(), length));
}

// Encodes the packet on the context and returns the bytes (empty when nothing is sent).
Bytes encode(RtmpContext& context, Packet* packet) {
    std::unique_ptr<Packet> owned(packet);
    std::unique_ptr<IoBuffer> out(RtmpProtocolEncoder::encodePacket(&context, packet));
    return out ? bytesOf(out.get()) : Bytes();
}

Bytes head(const Bytes& bytes, size_t count) {
    return Bytes(bytes.begin(), bytes.begin() + std::min(count, bytes.size()));
}

}  // namespace

TEST(RtmpEncoder, HeadersAreCompressedAgainstTheChannel) {
    RtmpContext context;
    // First message: format 0, then 128 bytes, a C3 continuation header and the last 72 bytes.
    Bytes first = encode(context, video(3, 1000, 200));
    ASSERT_EQ(12u + 200 + 1, first.size());
    EXPECT_EQ(Bytes({0x03, 0x00, 0x03, 0xE8, 0x00, 0x00, 0xC8, 0x09, 0x01, 0x00, 0x00, 0x00}), head(first, 12));
    EXPECT_EQ(0xC3, first[12 + 128]);

    struct Step {
        int time;
        int length;
        Bytes header;
    };
    const Step steps[] = {
        {1040, 200, {0x83, 0x00, 0x00, 0x28}},                          // same length: format 2, delta 40
        {1080, 150, {0x43, 0x00, 0x00, 0x28, 0x00, 0x00, 0x96, 0x09}},  // new length: format 1
        {1120, 150, {0xC3}},                                            // delta 40 again: format 3
        {1120, 150, {0x83, 0x00, 0x00, 0x00}},  // same time: format 2 with delta 0, never format 3
        {1120, 150, {0xC3}},                    // the repeated delta is now 0
        {1000, 150, {0x03, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x96, 0x09, 0x01, 0x00, 0x00, 0x00}},  // backwards
    };
    for (const Step& step : steps) {
        Bytes bytes = encode(context, video(3, step.time, step.length));
        EXPECT_EQ(step.header, head(bytes, step.header.size())) << step.time << " " << step.length;
    }
}

TEST(RtmpEncoder, RepeatedTimeAfterFormatZeroIsNotFormatThree) {
    // A peer reads format 3 after a format-0 header at 57 as 114; the same time needs format 2, delta 0.
    RtmpContext context;
    encode(context, video(4, 57, 10));
    EXPECT_EQ(Bytes({0x84, 0, 0, 0}), head(encode(context, video(4, 57, 10)), 4));
    // After a first message at time 0 the repeated field is 0, so format 3 is exact.
    RtmpContext zero;
    encode(zero, video(4, 0, 10));
    EXPECT_EQ(Bytes({0xC4}), head(encode(zero, video(4, 0, 10)), 1));
}

TEST(RtmpEncoder, ExtendedTimestampIsRepeatedOnContinuationChunks) {
    RtmpContext context;
    Bytes bytes = encode(context, video(4, 0x1000000, 200));
    Bytes expected{0x04, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xC8, 0x09, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(expected, head(bytes, 16));
    ASSERT_EQ(16u + 128 + 5 + 72, bytes.size());
    EXPECT_EQ(Bytes({0xC4, 0x01, 0x00, 0x00, 0x00}), Bytes(bytes.begin() + 16 + 128, bytes.begin() + 16 + 133));

    // A following message 40 ms later: format 2 with an ordinary delta, no extended field.
    EXPECT_EQ(Bytes({0x84, 0x00, 0x00, 0x28, 0x00}), head(encode(context, video(4, 0x1000028, 200)), 5));
}

TEST(RtmpEncoder, BasicHeaderForLargeChannelIds) {
    struct Case {
        int channel;
        Bytes basic;
    };
    for (const Case& c : {Case{64, {0x00, 0x00}}, Case{319, {0x00, 0xFF}}, Case{320, {0x01, 0x00, 0x01}}}) {
        RtmpContext context;
        EXPECT_EQ(c.basic, head(encode(context, video(c.channel, 0, 1)), c.basic.size())) << c.channel;
    }
}

TEST(RtmpEncoder, ChunkSizeMessageSwitchesForTheMessagesAfterIt) {
    RtmpContext context;
    Bytes bytes = encode(context, packetOf(2, 0, 0, new ChunkSizeMessage(1024)));
    EXPECT_EQ(1024, context.getWriteChunkSize());
    EXPECT_EQ(Bytes({0x00, 0x00, 0x04, 0x00}), Bytes(bytes.end() - 4, bytes.end()));
    EXPECT_EQ(12u + 1000, encode(context, video(4, 0, 1000)).size());  // one chunk
}

TEST(RtmpEncoder, TypesWithoutBodyWriterProduceNothing) {
    RtmpContext context;
    EXPECT_TRUE(encode(context, packetOf(3, 0, 0, new FlexMessage())).empty());
    EXPECT_TRUE(encode(context, packetOf(4, 0, 1, new AggregateMessage())).empty());
}

TEST(RtmpEncoder, ControlBodies) {
    RtmpContext context;
    PingMessage* ping = new PingMessage();
    ping->setEventType(3);
    ping->setValue1(1);
    ping->setValue3(7);  // value 2 absent: value 3 follows value 1 directly
    Bytes bytes = encode(context, packetOf(2, 0, 0, ping));
    EXPECT_EQ(Bytes({0, 3, 0, 0, 0, 1, 0, 0, 0, 7}), Bytes(bytes.begin() + 12, bytes.end()));
    bytes = encode(context, packetOf(2, 0, 0, new ClientBWMessage(2500000, 2)));
    EXPECT_EQ(Bytes({0x00, 0x26, 0x25, 0xA0, 0x02}), Bytes(bytes.end() - 5, bytes.end()));
}
