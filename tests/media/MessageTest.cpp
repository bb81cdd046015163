/*
 * Checks the RTMP message classes one behaviour at a time: the class name, data type and kind of
 * each message; how control bodies decode and reject short input; and how payloads are copied out
 * of the source buffers. Ping's optional values, the video frame type nibble and the envelope's
 * ownership of its body each get their own cases. Several tests build their input with bufferOf
 * and compare the result with bytesOf from the shared byte helpers.
 */
#include "media/ControlMessages.h"
#include "media/MediaMessages.h"
#include "media/OtherMessages.h"
#include "media/RTMPMessage.h"
#include "media/StatusMessage.h"
#include "tests/media/MediaTestBytes.h"

#include <gtest/gtest.h>

using namespace mediatest;

TEST(MessageTest, ClassNamesAndDataTypesAreTheContract) {
    IoBuffer empty;
    struct Case {
        BaseMessage* message;
        const char* className;
        int dataType;
        MessageKind kind;  // the sample-access notice is a data message of its own kind
    };
    // Notify and sample-access messages both report data type 18, so only kind() tells them apart.
    // The envelope, reset and status messages report 0.
    const Case cases[] = {
        {new ChunkSizeMessage(128), "ChunkSizeMessage", 1, MessageKind::kOther},
        {new BytesReadMessage(1), "BytesReadMessage", 3, MessageKind::kOther},
        {new PingMessage(), "PingMessage", 4, MessageKind::kOther},
        {new ServerBWMessage(1), "ServerBWMessage", 5, MessageKind::kOther},
        {new ClientBWMessage(1, 2), "ClientBWMessage", 6, MessageKind::kOther},
        {new AudioMessage(&empty), "AudioMessage", 8, MessageKind::kAudio},
        {new VideoMessage(&empty), "VideoMessage", 9, MessageKind::kVideo},
        {new NotifyMessage(&empty), "NotifyMessage", 18, MessageKind::kNotify},
        {new RtmpSampleAccessMessage(&empty), "RtmpSampleAccessMessage", 18, MessageKind::kSampleAccess},
        {new RTMPMessage(), "RTMPMessage", 0, MessageKind::kEnvelope},
        {new ResetMessage(), "ResetMessage", 0, MessageKind::kReset},
        {new StatusMessage(new Status("NetStream.Play.Start")), "StatusMessage", 0, MessageKind::kStatus},
        {new UnknownMessage(77, &empty), "UnknownMessage", 77, MessageKind::kOther},
    };
    for (const Case& c : cases) {
        // Each case was allocated with new, so wrapping it here deletes every message once the
        // iteration ends.
        std::unique_ptr<BaseMessage> message(c.message);
        EXPECT_STREQ(message->getClassName(), c.className);
        EXPECT_EQ(message->getDataType(), c.dataType) << c.className;
        EXPECT_EQ(message->kind(), c.kind) << c.className;
        // No message gets a timestamp from its constructor; every one starts at 0.
        EXPECT_EQ(message->getTimestamp(), 0) << c.className;
    }
}

TEST(MessageTest, ControlBodiesDecodeAndShortOnesFail) {
    ChunkSizeMessage chunkSize;
    // The body is a 32-bit big-endian value: 00 00 10 00 is 0x1000, which is 4096. Three bytes are
    // too few, so decoding fails.
    EXPECT_TRUE(chunkSize.decode(nullptr, nullptr, bufferOf({0x00, 0x00, 0x10, 0x00}).get()));
    EXPECT_EQ(chunkSize.getChunkSize(), 4096);
    EXPECT_FALSE(ChunkSizeMessage().decode(nullptr, nullptr, bufferOf({0x00, 0x00, 0x10}).get()));

    BytesReadMessage bytesRead;
    // FF FF FF FE read as a signed 32-bit value gives -2. An empty body fails.
    EXPECT_TRUE(bytesRead.decode(nullptr, nullptr, bufferOf({0xFF, 0xFF, 0xFF, 0xFE}).get()));
    EXPECT_EQ(bytesRead.getBytesRead(), -2);
    EXPECT_FALSE(BytesReadMessage().decode(nullptr, nullptr, bufferOf({}).get()));

    ServerBWMessage serverBW;
    // 00 26 25 A0 is 0x2625A0, which is 2500000.
    EXPECT_TRUE(serverBW.decode(nullptr, nullptr, bufferOf({0x00, 0x26, 0x25, 0xA0}).get()));
    EXPECT_EQ(serverBW.getBandwidth(), 2500000);
    EXPECT_FALSE(ServerBWMessage().decode(nullptr, nullptr, bufferOf({0x00, 0x26}).get()));

    ClientBWMessage clientBW;
    // The fifth byte is the limit type. Without it the four bandwidth bytes alone are rejected.
    EXPECT_TRUE(clientBW.decode(nullptr, nullptr, bufferOf({0x00, 0x26, 0x25, 0xA0, 0x02}).get()));
    EXPECT_EQ(clientBW.getBandwidth(), 2500000);
    EXPECT_EQ(clientBW.getLimitType(), 2);
    EXPECT_FALSE(ClientBWMessage().decode(nullptr, nullptr, bufferOf({0x00, 0x26, 0x25, 0xA0}).get()));
}

TEST(MessageTest, PingReadsOptionalValuesOnlyWhenWhole) {
    struct Case {
        Bytes body;
        bool ok;
        int value2;
        int value3;
    };
    // Each body is a two-byte event type (3) and a four-byte value1 (1), optionally followed by
    // four-byte value2 (00 00 0B B8, which is 3000) and value3 (7). A value that is cut short,
    // such as the two trailing bytes in the second row or the five-byte body, fails the whole
    // decode. A value that is absent reads as -1.
    const Case cases[] = {
        {{0x00, 0x03, 0x00, 0x00, 0x00, 0x01}, true, -1, -1},
        {{0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}, false, -1, -1},
        {{0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0B, 0xB8}, true, 3000, -1},
        {{0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0B, 0xB8, 0x00, 0x00, 0x00, 0x07}, true, 3000, 7},
        {{0x00, 0x03, 0x00, 0x00, 0x00}, false, -1, -1},
    };
    for (const Case& c : cases) {
        PingMessage ping;
        EXPECT_EQ(ping.decode(nullptr, nullptr, bufferOf(c.body).get()), c.ok) << c.body.size();
        // A failed decode leaves nothing meaningful to check, so only successful decodes go on to
        // test the getters and the copy constructor.
        if (!c.ok) continue;
        EXPECT_EQ(ping.getEventType(), 3);
        EXPECT_EQ(ping.getValue1(), 1);
        EXPECT_EQ(ping.getValue2(), c.value2);
        EXPECT_EQ(ping.getValue3(), c.value3);
        PingMessage copy(ping);
        EXPECT_EQ(copy.getValue2(), c.value2);
        EXPECT_EQ(copy.getValue3(), c.value3);
    }
}

TEST(MessageTest, PayloadIsACopyOfTheRemainingBytes) {
    auto source = bufferOf({1, 2, 3, 4, 5, 6, 7, 8});
    source->setPosition(5);
    // The constructor consumes the source from its position (5 of 8) to its limit. The copy holds
    // 6, 7 and 8 and starts at position 0.
    AudioMessage audio(source.get());
    EXPECT_EQ(source->position(), source->limit());
    EXPECT_EQ(bytesOf(*audio.getData()), (Bytes{6, 7, 8}));
    EXPECT_EQ(audio.getData()->position(), 0);

    const uint8_t bytes[] = {9, 8, 7};
    NotifyMessage notify(bytes, 3);
    EXPECT_EQ(bytesOf(*notify.getData()), (Bytes{9, 8, 7}));
}

TEST(MessageTest, VideoFrameTypeComesFromTheHighNibble) {
    struct Case {
        Bytes payload;
        int frameType;
    };
    // The frame type is the high nibble of the first byte, but only 1, 2 and 3 are kept. A nibble
    // of 5 or 0, or an empty payload, gives 0. The buffer and pointer constructors must agree.
    const Case cases[] = {{{}, 0}, {{0x17, 0x01}, 1}, {{0x27}, 2}, {{0x37}, 3}, {{0x57}, 0}, {{0x07}, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(VideoMessage(bufferOf(c.payload).get()).getFrameType(), c.frameType);
        EXPECT_EQ(VideoMessage(c.payload.data(), static_cast<int>(c.payload.size())).getFrameType(), c.frameType);
    }
}

TEST(MessageTest, NotifyDuplicateCopiesTheRestAndLeavesTheSourceWhereItWas) {
    NotifyMessage notify(bufferOf({1, 2, 3, 4}).get());
    notify.setTimestamp(1234);
    // Moving the original's position to 1 shows that duplicate copies only what remains (2, 3, 4)
    // and restores the original's position afterwards. The timestamp carries over to the copy.
    notify.getData()->setPosition(1);
    std::unique_ptr<NotifyMessage> copy(notify.duplicate());
    EXPECT_EQ(notify.getData()->position(), 1);
    EXPECT_EQ(bytesOf(*copy->getData()), (Bytes{2, 3, 4}));
    EXPECT_EQ(copy->getTimestamp(), 1234);
    EXPECT_STREQ(copy->getClassName(), "NotifyMessage");
}

TEST(MessageTest, EnvelopeOwnsItsBody) {
    RTMPMessage envelope;
    EXPECT_EQ(envelope.getBody(), nullptr);
    auto* first = new AudioMessage(nullptr, 0);
    envelope.setBody(first);
    envelope.setBody(first);  // the same body again is kept, not deleted
    EXPECT_EQ(envelope.getBody(), first);
    // Replacing the body with a different pointer deletes the old body. Passing the same pointer
    // again is a no-op.
    envelope.setBody(new VideoMessage(nullptr, 0));  // the first one is deleted (LeakSanitizer checks)
    EXPECT_STREQ(envelope.getBody()->getClassName(), "VideoMessage");
}

TEST(MessageTest, UnknownMessageCopiesTheBody) {
    auto body = bufferOf({1, 2, 3});
    body->setPosition(1);
    // Only the bytes after position 1 are copied, and the source is left with nothing remaining.
    UnknownMessage unknown(99, body.get());
    EXPECT_EQ(bytesOf(*unknown.getBody()), (Bytes{2, 3}));
    EXPECT_FALSE(body->hasRemaining());
}
