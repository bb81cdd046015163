/*
 * Tests RtmpProtocolDecoder, first its framing of the handshake in decodeBuffer and then chunk
 * parsing through the Feed helper. Feed pushes bytes into a context and collects the decoded
 * packets and an ok flag. The cases cover basic-header channel encodings and format 1 to 3 headers
 * resolved against the channel's last header. They also cover reassembly of messages longer than
 * the chunk size, extended timestamps, limits on size, chunk streams and partial bytes, and
 * charging a MemoryBudget for unfinished bodies. The last cases check how data messages are
 * rewritten or kept.
 */
#include "rtmp/RtmpProtocolDecoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "common/MemoryBudget.h"
#include "tests/support/LogCapture.h"
#include "RtmpTestBytes.h"
#include "media/ControlMessages.h"
#include "media/MediaMessages.h"
#include "rtmp/Header.h"

using namespace rtmptest;

namespace {

// Only messages implementing IStreamData carry a body buffer; for any other message this returns
// null, so it is used only on media and data packets.
IoBuffer* payload(const std::unique_ptr<Packet>& packet) {
    auto* data = dynamic_cast<IStreamData*>(packet->getMessage());
    return data ? data->getData() : nullptr;
}

// A single format-0 type-8 chunk on stream 1, so the body must fit the current read chunk size
// (128 by default) unless continuation chunks follow.
Bytes audio(int channel, uint32_t time, const Bytes& body) {
    Bytes bytes = format0(channel, time, static_cast<int>(body.size()), 8, 1);
    append(bytes, body);
    return bytes;
}

}  // namespace

TEST(RtmpDecoderHandshake, FramesC0C1ThenSkipsC2) {
    RtmpContext context;
    IoBuffer buffer;
    Bytes c0c1(1537, 0);
    c0c1[0] = 3;
    c0c1[1] = 0x42;
    // Only 1536 of the 1537 C0+C1 bytes go in, one byte short.
    buffer.putBytes(c0c1.data(), 1536);
    std::vector<BaseObject*> decoded;
    ASSERT_TRUE(RtmpProtocolDecoder::decodeBuffer(&context, &buffer, decoded));
    EXPECT_TRUE(decoded.empty());  // 1536 bytes are not C0 + C1 yet
    // Nothing is consumed; the context records that C0 and the whole of C1 must be present before
    // it frames them.
    EXPECT_EQ(1537, context.bytesNeeded);

    // The missing last byte of C1 completes C0+C1.
    buffer.put(0);
    Bytes c2(1536, 5);
    buffer.putBytes(c2.data(), 1536);
    // Arguments are channel 2, time 0, length 4, type 1 and stream 0: a chunk-size message that
    // must be parsed straight after C2 in the same call.
    Bytes chunk = format0(2, 0, 4, 1, 0);
    append(chunk, u32(4096));  // a chunk-size message right behind C2
    buffer.putBytes(chunk.data(), static_cast<int>(chunk.size()));
    ASSERT_TRUE(RtmpProtocolDecoder::decodeBuffer(&context, &buffer, decoded));
    // C1 comes out as an IoBuffer and C2 yields no object, but its 1536 bytes are skipped, so the
    // next object is the chunk-size packet.
    ASSERT_EQ(2u, decoded.size());
    EXPECT_STREQ("IoBuffer", decoded[0]->getClassName());
    auto* c1 = static_cast<IoBuffer*>(decoded[0]);
    EXPECT_EQ(1536, c1->remaining());
    // The C1 buffer starts past C0, at the byte set to 0x42.
    EXPECT_EQ(0x42, c1->array()[c1->position()]);
    EXPECT_STREQ("Packet", decoded[1]->getClassName());
    EXPECT_EQ(RtmpContext::kConnected, context.state);
    EXPECT_EQ(4096, context.readChunkSize);
    // The decoded objects belong to the caller.
    for (BaseObject* object : decoded) delete object;
}

TEST(RtmpDecoder, BasicHeaderFormatsAndChannelIds) {
    struct Case {
        Bytes chunk;
        int channel;
    };
    // Channel 80 in a 2-byte basic header, 592 in a 3-byte one; the message header follows.
    Bytes twoByte{0x00, 0x10};
    // The extra bytes are low byte first, plus 64: 0x10 + 0x02 × 256 + 64 = 592, while the
    // two-byte form gives 0x10 + 64 = 80.
    Bytes threeByte{0x01, 0x10, 0x02};
    for (const Case& c : {Case{twoByte, 80}, Case{threeByte, 592}}) {
        Bytes chunk = c.chunk;
        append(chunk, u24(10));      // time
        append(chunk, u24(2));       // length
        chunk.push_back(8);          // audio
        // The stream id is the one little-endian field in the message header.
        append(chunk, u32le(1));     // stream 1
        append(chunk, {0xAF, 0x01});
        Feed feed;
        ASSERT_TRUE(feed.push(chunk));
        ASSERT_EQ(1u, feed.packets.size());
        EXPECT_EQ(c.channel, feed.packets[0]->getHeader()->channelId);
        EXPECT_EQ(10, feed.packets[0]->getMessage()->getTimestamp());
    }
}

TEST(RtmpDecoder, HeaderFormatsReadAgainstTheChannelsLastHeader) {
    Feed feed;
    Bytes bytes = audio(3, 1000, filler(10));
    // Format 1 (0x43): delta 40, new length 5, type 8.
    append(bytes, {0x43});
    append(bytes, u24(40));
    append(bytes, u24(5));
    bytes.push_back(8);
    append(bytes, filler(5));
    // Format 2 (0x83): delta 20, same length and type.
    append(bytes, {0x83});
    append(bytes, u24(20));
    append(bytes, filler(5));
    // Format 3 (0xC3) starting a message repeats the last delta, 20.
    append(bytes, {0xC3});
    append(bytes, filler(5));
    ASSERT_TRUE(feed.push(bytes));
    ASSERT_EQ(4u, feed.packets.size());
    // Formats 1 to 3 add their delta to the channel's last absolute time: 1000, +40, +20, then the
    // repeated +20. The stream id 1 is carried over from the format-0 header.
    int expected[] = {1000, 1040, 1060, 1080};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(expected[i], feed.packets[i]->getMessage()->getTimestamp()) << i;
        EXPECT_EQ(1, feed.packets[i]->getHeader()->streamId);
    }
    // Format 3 also inherits the length 5 set by the format-1 header.
    EXPECT_EQ(5, feed.packets[3]->getHeader()->size);
}

TEST(RtmpDecoder, FormatThreeAfterFormatZeroRepeatsTheAbsoluteTime) {
    // Standard senders mean "add the last timestamp field again": after format 0 at 57 that is 114.
    Feed feed;
    Bytes bytes = audio(4, 57, filler(3));
    append(bytes, {0xC4});
    append(bytes, filler(3));
    ASSERT_TRUE(feed.push(bytes));
    ASSERT_EQ(2u, feed.packets.size());
    // The format-0 field 57 is reused as the delta: 57 + 57 = 114.
    EXPECT_EQ(114, feed.packets[1]->getMessage()->getTimestamp());
}

TEST(RtmpDecoder, FirstChunkOfAChannelInFormatOneCountsFromZero) {
    Feed feed;
    // 0x45 is format 1 on channel 5 with no earlier header, so the delta counts from time 0 and
    // the stream id defaults to 0.
    Bytes bytes{0x45};
    append(bytes, u24(30));
    append(bytes, u24(2));
    bytes.push_back(8);
    append(bytes, {1, 2});
    ASSERT_TRUE(feed.push(bytes));
    ASSERT_EQ(1u, feed.packets.size());
    EXPECT_EQ(30, feed.packets[0]->getMessage()->getTimestamp());
    EXPECT_EQ(0, feed.packets[0]->getHeader()->streamId);
}

TEST(RtmpDecoder, MessageLongerThanTheChunkSizeIsReassembled) {
    Feed feed;
    Bytes body = filler(300);
    // A 300-byte video message at chunk size 128 arrives as 128 + 128 + 44 bytes, with 0xC6
    // headers between them.
    Bytes bytes = format0(6, 500, 300, 9, 1);
    append(bytes, Bytes(body.begin(), body.begin() + 128));
    bytes.push_back(0xC6);
    append(bytes, Bytes(body.begin() + 128, body.begin() + 256));
    ASSERT_TRUE(feed.push(bytes));
    // After 256 of 300 bytes the message is still partial and nothing is emitted.
    EXPECT_TRUE(feed.packets.empty());
    Bytes last{0xC6};
    append(last, Bytes(body.begin() + 256, body.end()));
    ASSERT_TRUE(feed.push(last));
    ASSERT_EQ(1u, feed.packets.size());
    EXPECT_EQ(body, bytesOf(payload(feed.packets[0])));
    EXPECT_EQ(500, feed.packets[0]->getMessage()->getTimestamp());
    // partialBytes returns to zero once the message is complete.
    EXPECT_EQ(0, feed.context->partialBytes);
}

TEST(RtmpDecoder, LargeChunkIsTakenAsItArrives) {
    // A 60000-byte chunk arriving in ten reads is not kept back in the session buffer meanwhile.
    Feed feed;
    Bytes bytes = format0(2, 0, 4, 1, 0);
    // A 65536 chunk size makes the 60000-byte message a single chunk.
    append(bytes, u32(65536));
    Bytes body = filler(60000, 3);
    append(bytes, format0(6, 0, 60000, 9, 1));
    append(bytes, body);
    // Adding 1 to a tenth of the length lets ten pieces of this size cover every byte.
    size_t piece = bytes.size() / 10 + 1;
    for (size_t from = 0; from < bytes.size(); from += piece) {
        ASSERT_TRUE(feed.push(Bytes(bytes.begin() + from, bytes.begin() + std::min(bytes.size(), from + piece))));
        // The pending buffer stays empty after every piece, because partial body bytes are taken
        // into the message as they come.
        EXPECT_EQ(0, feed.pending.remaining()) << from;
    }
    ASSERT_EQ(2u, feed.packets.size());
    EXPECT_EQ(body, bytesOf(payload(feed.packets[1])));
}

TEST(RtmpDecoder, ChunkSizeMessageAppliesToLaterChunks) {
    Feed feed;
    Bytes bytes = format0(2, 0, 4, 1, 0);
    append(bytes, u32(4096));
    // The new 4096 size already applies to this message in the same push, so the 4000 bytes arrive
    // without a continuation header.
    append(bytes, audio(4, 0, filler(4000)));
    ASSERT_TRUE(feed.push(bytes));
    ASSERT_EQ(2u, feed.packets.size());
    EXPECT_STREQ("ChunkSizeMessage", feed.packets[0]->getMessage()->getClassName());
    EXPECT_EQ(4000, payload(feed.packets[1])->limit());
}

TEST(RtmpDecoder, ExtendedTimestamps) {
    // A format-0 time of 0xFFFFFF is followed by the full time.
    Feed feed;
    ASSERT_TRUE(feed.push(audio(4, 0x01000000, filler(2))));
    ASSERT_EQ(1u, feed.packets.size());
    EXPECT_EQ(16777216, feed.packets[0]->getMessage()->getTimestamp());

    // Continuation chunks of such a message carry the 4-byte field again; senders that leave it out
    // are read too.
    for (bool repeated : {true, false}) {
        SCOPED_TRACE(repeated);
        Feed split;
        Bytes body = filler(200, 1);
        // 200 bytes at chunk size 128 split into 128 and 72, with a 0xC4 header between them.
        Bytes bytes = format0(4, 0x01000010, 200, 8, 1);
        append(bytes, Bytes(body.begin(), body.begin() + 128));
        bytes.push_back(0xC4);
        // In the repeated case the 4-byte field sits between the 0xC4 header and the body;
        // otherwise body bytes follow the header directly.
        if (repeated) append(bytes, u32(0x01000010));
        append(bytes, Bytes(body.begin() + 128, body.end()));
        ASSERT_TRUE(split.push(bytes));
        ASSERT_EQ(1u, split.packets.size());
        EXPECT_EQ(body, bytesOf(payload(split.packets[0])));
        EXPECT_EQ(0x01000010, split.packets[0]->getMessage()->getTimestamp());
    }
}

TEST(RtmpDecoder, HeaderSplitAcrossReadsWaits) {
    // Every cut inside the basic header, the message header and the extended field waits for the rest.
    Bytes whole = audio(4, 0x01000000, filler(2));
    // Each cut from 1 to size − 1 gets a fresh Feed, so no state leaks between cuts.
    for (size_t cut = 1; cut < whole.size(); ++cut) {
        Feed feed;
        ASSERT_TRUE(feed.push(Bytes(whole.begin(), whole.begin() + cut))) << cut;
        EXPECT_TRUE(feed.packets.empty());
        ASSERT_TRUE(feed.push(Bytes(whole.begin() + cut, whole.end()))) << cut;
        ASSERT_EQ(1u, feed.packets.size()) << cut;
        EXPECT_EQ(16777216, feed.packets[0]->getMessage()->getTimestamp());
    }
}

TEST(RtmpDecoder, MessageSizeLimits) {
    struct Case {
        int size;
        bool accepted;
    };
    // 0 is rejected, 0x500000 (5 MiB) is accepted, and one byte more is rejected.
    for (Case c : {Case{0, false}, Case{0x500000, true}, Case{0x500001, false}}) {
        Feed feed;
        // Only the header is pushed, so the size is judged from the header alone. The push result
        // is ignored and the ok flag is checked instead.
        feed.push(format0(4, 0, c.size, 8, 1));
        EXPECT_EQ(c.accepted, feed.ok) << c.size;
    }
}

TEST(RtmpDecoder, MediaTimesThatDoNotMoveForwardAreNudged) {
    Feed feed;
    Bytes bytes = audio(4, 100, {1});
    append(bytes, audio(4, 100, {2}));
    append(bytes, audio(4, 100, {3}));
    append(bytes, audio(4, 90, {4}));
    ASSERT_TRUE(feed.push(bytes));
    ASSERT_EQ(4u, feed.packets.size());
    // The repeat of 100 becomes 101, and later times at or below that stay at 101 rather than
    // climbing.
    int expected[] = {100, 101, 101, 101};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(expected[i], feed.packets[i]->getMessage()->getTimestamp()) << i;
}

TEST(RtmpDecoder, AbortDiscardsThePartialMessage) {
    Feed feed;
    // 128 of a 300-byte message arrive, and then the abort cuts it off.
    Bytes bytes = format0(6, 0, 300, 9, 1);
    append(bytes, filler(128));
    // Abort message (type 2) for chunk stream 6.
    append(bytes, format0(2, 0, 4, 2, 0));
    // The abort body is the chunk stream id, 6.
    append(bytes, u32(6));
    // A fresh message on channel 6 starts cleanly.
    Bytes next = format0(6, 40, 3, 9, 1);
    append(next, {0x17, 0, 0});
    append(bytes, next);
    ASSERT_TRUE(feed.push(bytes));
    // Only the fresh message is emitted; the 128 aborted bytes are dropped and not charged any
    // more.
    ASSERT_EQ(1u, feed.packets.size());
    EXPECT_EQ(Bytes({0x17, 0, 0}), bytesOf(payload(feed.packets[0])));
    EXPECT_EQ(0, feed.context->partialBytes);
}

TEST(RtmpDecoder, UnknownTypesAreDroppedWithOneWarning) {
    testsupport::LogCapture log;
    Feed feed;
    Bytes bytes;
    // Three type-15 messages on stream 0, each dropped, followed by an audio message that must
    // still decode.
    for (int i = 0; i < 3; ++i) {
        append(bytes, format0(3, 0, 2, 15, 0));  // AMF3 data message: not handled
        append(bytes, {1, 2});
    }
    append(bytes, audio(4, 5, {9}));
    ASSERT_TRUE(feed.push(bytes));
    ASSERT_EQ(1u, feed.packets.size());
    std::string text = log.text();
    size_t first = text.find("unknown message");
    ASSERT_NE(std::string::npos, first);
    // A second search from just past the first hit finds nothing, so the warning was logged once.
    EXPECT_EQ(std::string::npos, text.find("unknown message", first + 1));
}

TEST(RtmpDecoder, FailuresCloseTheSession) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // Type 18 data on stream 0 is a failure, not a drop.
    Bytes dataOnStreamZero = format0(3, 0, 1, 18, 0);
    dataOnStreamZero.push_back(5);
    Bytes chunkSizeZero = format0(2, 0, 4, 1, 0);
    append(chunkSizeZero, u32(0));
    Bytes chunkSizeHuge = format0(2, 0, 4, 1, 0);
    // One byte above 16 MiB, where 0 is also refused.
    append(chunkSizeHuge, u32(16 * 1024 * 1024 + 1));
    Bytes badCommand = format0(3, 0, 3, 20, 0);
    append(badCommand, {2, 0, 9});  // name length runs past the body
    for (const Case& c : {Case{"data on stream 0", dataOnStreamZero}, Case{"chunk size 0", chunkSizeZero},
                          Case{"chunk size above 16 MiB", chunkSizeHuge}, Case{"bad command", badCommand}}) {
        Feed feed;
        feed.push(c.bytes);
        // Every case clears ok and emits no packet, so the failing message never reaches the
        // caller.
        EXPECT_FALSE(feed.ok) << c.what;
        EXPECT_TRUE(feed.packets.empty()) << c.what;
    }
}

TEST(RtmpDecoder, ChunkStreamsAndPartialBytesAreCapped) {
    Feed streams;
    // One channel beyond the cap is attempted, and the loop stops as soon as ok turns false.
    for (int channel = 3; channel < 3 + RtmpProtocolDecoder::kMaxChunkStreams + 1 && streams.ok; ++channel) {
        Bytes bytes;
        // Ids below 64 fit the one-byte basic header. Higher ids use the three-byte form, id − 64
        // low byte first.
        if (channel < 64) {
            bytes = {uint8_t(channel)};
        } else {
            bytes = {0x01, uint8_t((channel - 64) & 0xFF), uint8_t((channel - 64) >> 8)};
        }
        append(bytes, u24(0));
        append(bytes, u24(1));
        bytes.push_back(8);
        append(bytes, u32le(1));
        bytes.push_back(0xAF);
        streams.push(bytes);
    }
    EXPECT_FALSE(streams.ok);
    // Each complete one-byte message before the cap is emitted, so exactly kMaxChunkStreams
    // packets appear before the failure.
    EXPECT_EQ(size_t(RtmpProtocolDecoder::kMaxChunkStreams), streams.packets.size());

    // Unfinished 5 MiB messages on several chunk streams soon hold more than the session may keep.
    Feed partial;
    Bytes setChunkSize = format0(2, 0, 4, 1, 0);
    // A 4 MiB chunk size lets each 4 MiB prefix of a 5 MiB message be one chunk.
    append(setChunkSize, u32(0x400000));
    partial.push(setChunkSize);
    // Each channel adds an unfinished message holding 4 MiB, and the loop ends once the session
    // limit sets ok false.
    for (int channel = 4; channel < 10 && partial.ok; ++channel) {
        Bytes start = format0(channel, 0, 0x500000, 9, 1);
        append(start, Bytes(0x400000, 0x17));
        partial.push(start);
    }
    EXPECT_FALSE(partial.ok);
}

// A message's body is made for its first 64 KiB and grows as the rest comes: doubling while the rest
// comes a chunk at a time, and at once to what a receive carries. The session holds, and is charged for,
// that body, so that what a peer declares costs nothing until it is sent; the whole message's body is
// exactly its size.
TEST(RtmpDecoder, AMessageHoldsAndIsChargedForWhatHasComeOfIt) {
    MemoryBudget budget(64 << 20, 64 << 20, RtmpProtocolDecoder::kUnbudgetedBytes);
    Feed feed;
    // Attaches the context to the budget, so growing message bodies are charged to it. The
    // eviction callback returns an empty function.
    feed.context->budgetHolder = std::make_unique<MemoryBudget::Holder>(
        budget, "192.0.2.9", [](const MemoryBudget::Eviction&) { return std::function<void()>(); });
    constexpr int kChunkSize = 0x10000;
    constexpr int kSize = 5000000;
    Bytes setChunkSize = format0(2, 0, 4, 1, 0);
    append(setChunkSize, u32(kChunkSize));
    ASSERT_TRUE(feed.push(setChunkSize));
    const Bytes body = filler(kSize, 9);
    // The chunks carrying body bytes [from, to).
    auto chunksOf = [&body](int from, int to) {
        Bytes bytes;
        for (int at = from; at < to; ++at) {
            if (at == 0) {
                bytes = format0(4, 0, kSize, 9, 1);
            } else if (at % kChunkSize == 0) {
                bytes.push_back(0xC4);
            }
            bytes.push_back(body[static_cast<size_t>(at)]);
        }
        return bytes;
    };
    struct Step {
        int upTo;      // the body bytes come so far
        bool atOnce;   // in one receive, else in a receive per chunk
        int64_t held;  // the bytes held for the message
    };
    // Worked trace: 100 bytes get a 64 KiB body; 0x10001 doubles it to 0x20000; the receive up to
    // 300000 grows it to 300002; per-chunk receives up to 1000000 double it twice, to 600004 and
    // then 1200008.
    const Step steps[] = {
        {100, false, 0x10000},
        {0x10000, false, 0x10000},
        {0x10001, false, 0x20000},
        {300000, true, 300000 + 2},  // what the receive carries from there on, two chunk headers too
        {1000000, false, 1200008},   // doubling again
        {kSize - 1, true, kSize},
    };
    int sent = 0;
    for (const Step& step : steps) {
        // from moves to the next chunk boundary. to ends at that boundary, or at upTo when the
        // step is sent at once.
        for (int from = sent; from < step.upTo; from = (from / kChunkSize + 1) * kChunkSize) {
            const int to = step.atOnce ? step.upTo : std::min(step.upTo, (from / kChunkSize + 1) * kChunkSize);
            ASSERT_TRUE(feed.push(chunksOf(from, to))) << step.upTo;
            if (step.atOnce) break;
        }
        sent = step.upTo;
        EXPECT_EQ(step.held, feed.context->partialBytes) << step.upTo;
        // The budget is charged for the held bytes minus kUnbudgetedBytes.
        EXPECT_EQ(step.held - RtmpProtocolDecoder::kUnbudgetedBytes, budget.used()) << step.upTo;
    }
    EXPECT_EQ(1u, feed.packets.size()) << "only the chunk size";
    ASSERT_TRUE(feed.push(chunksOf(sent, kSize)));
    ASSERT_EQ(2u, feed.packets.size());
    IoBuffer* whole = payload(feed.packets[1]);
    // The finished body's capacity is exactly the message size, with no slack left from doubling.
    EXPECT_EQ(kSize, whole->capacity());
    EXPECT_TRUE(body == bytesOf(whole)) << "the body differs";
    EXPECT_EQ(0, feed.context->partialBytes);
    // Delivering the message frees its whole charge.
    EXPECT_EQ(0, budget.used());

    // Four 5 MiB messages begun with 100 bytes each: 64 KiB each, well within what a session may hold.
    for (int channel = 4; channel < 8; ++channel) {
        Bytes start = format0(channel, 0, 0x500000, 9, 1);
        append(start, Bytes(100, 0x17));
        // Channels 4 to 6 receive their whole first 64 KiB chunk, so the next push begins on a
        // header. Channel 7, the last, gets only 100 bytes.
        if (channel < 7) append(start, Bytes(kChunkSize - 100, 0x17));  // the next chunk header follows
        ASSERT_TRUE(feed.push(start)) << channel;
    }
    // Each unfinished message holds one 64 KiB body, but the budget is charged for one fewer than
    // the four held.
    EXPECT_EQ(4 * 0x10000, feed.context->partialBytes);
    EXPECT_EQ(3 * 0x10000, budget.used());
}

TEST(RtmpDecoder, SetDataFrameIsRewrittenKeepingExactValues) {
    // "@setDataFrame", "onMetaData", ECMA array {width: 640, framerate: 29.97, videodevice: "cam"}.
    Bytes body{2, 0, 13};
    std::string setDataFrame = "@setDataFrame";
    body.insert(body.end(), setDataFrame.begin(), setDataFrame.end());
    Bytes onMetaData{2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'};
    append(body, onMetaData);
    // AMF type 8 (ECMA array) with a declared count of 3.
    append(body, {8, 0, 0, 0, 3});
    Bytes width{0, 5, 'w', 'i', 'd', 't', 'h', 0, 0x40, 0x84, 0, 0, 0, 0, 0, 0};
    Bytes framerate{0, 9, 'f', 'r', 'a', 'm', 'e', 'r', 'a', 't', 'e', 0};
    double rate = 29.97;
    uint64_t bits;
    std::memcpy(&bits, &rate, 8);
    // The double is written big-endian, most significant byte first, as AMF stores numbers.
    for (int shift = 56; shift >= 0; shift -= 8) framerate.push_back(uint8_t(bits >> shift));
    Bytes device{0, 11, 'v', 'i', 'd', 'e', 'o', 'd', 'e', 'v', 'i', 'c', 'e', 2, 0, 3, 'c', 'a', 'm'};
    append(body, width);
    append(body, device);
    append(body, framerate);
    // The empty name followed by 9 ends the array.
    append(body, {0, 0, 9});

    Feed feed;
    Bytes bytes = format0(4, 0, static_cast<int>(body.size()), 18, 1);
    append(bytes, body);
    ASSERT_TRUE(feed.push(bytes));
    ASSERT_EQ(1u, feed.packets.size());
    EXPECT_STREQ("NotifyMessage", feed.packets[0]->getMessage()->getClassName());
    // @setDataFrame is removed, the array count is written as 0, and the videodevice entry is
    // dropped. Width and framerate keep their exact bytes and order.
    Bytes expected = onMetaData;
    append(expected, {8, 0, 0, 0, 0});
    append(expected, width);
    append(expected, framerate);
    append(expected, {0, 0, 9});
    EXPECT_EQ(expected, bytesOf(payload(feed.packets[0])));
}

TEST(RtmpDecoder, OtherDataMessagesKeepTheirWholeBody) {
    Bytes body{2, 0, 6, 'o', 'n', 'C', 'u', 'e', 'X', 5};
    Feed feed;
    Bytes bytes = format0(4, 0, static_cast<int>(body.size()), 18, 1);
    append(bytes, body);
    ASSERT_TRUE(feed.push(bytes));
    ASSERT_EQ(1u, feed.packets.size());
    EXPECT_STREQ("NotifyMessage", feed.packets[0]->getMessage()->getClassName());
    // A name other than @setDataFrame leaves the body untouched, type marker included.
    EXPECT_EQ(body, bytesOf(payload(feed.packets[0])));
}

TEST(RtmpDecoder, SampleAccessKeepsTheRestAfterItsName) {
    Bytes body{2, 0, 17};
    std::string name = "|RtmpSampleAccess";
    body.insert(body.end(), name.begin(), name.end());
    append(body, {1, 1, 1, 1});
    Feed feed;
    Bytes bytes = format0(4, 0, static_cast<int>(body.size()), 18, 1);
    append(bytes, body);
    ASSERT_TRUE(feed.push(bytes));
    ASSERT_EQ(1u, feed.packets.size());
    EXPECT_STREQ("RtmpSampleAccessMessage", feed.packets[0]->getMessage()->getClassName());
    // The message is typed by its name, and its payload is only the bytes after that name.
    EXPECT_EQ(Bytes({1, 1, 1, 1}), bytesOf(payload(feed.packets[0])));
}
