// The encoder's output read back by the decoder: message sequences that exercise every header format,
// and the same bytes cut at every position.
#include <gtest/gtest.h>

#include "RtmpTestBytes.h"
#include "media/AggregateMessage.h"
#include "media/ControlMessages.h"
#include "media/MediaMessages.h"
#include "rtmp/Header.h"
#include "rtmp/RtmpProtocolEncoder.h"

using namespace rtmptest;

namespace {

// One message to encode on one chunk stream; for type 1 the length field carries the new chunk
// size rather than a body length.
struct Item {
    int channel;
    uint32_t time;
    uint8_t type;  // 8 audio, 9 video, 18 data, 1 chunk size (length = the new size)
    int length;
};

// What one decoded message must match, compared field by field so that whole vectors can be
// checked with EXPECT_EQ.
struct Decoded {
    int channel;
    uint32_t time;
    int type;
    Bytes body;
    bool operator==(const Decoded& other) const {
        return channel == other.channel && time == other.time && type == other.type && body == other.body;
    }
};

// Prints the body's size only, so a failed comparison shows which message differs without dumping
// its bytes.
std::ostream& operator<<(std::ostream& out, const Decoded& d) {
    return out << "{channel " << d.channel << ", time " << d.time << ", type " << d.type << ", " << d.body.size()
               << " bytes}";
}

// Type 1 ignores the body and builds the size message from the length; 8 and 9 map to audio and
// video, and any other type, such as 18 in the table, becomes a notify message.
BaseMessage* messageOf(const Item& item, const Bytes& body) {
    switch (item.type) {
        case 1: return new ChunkSizeMessage(item.length);
        case 8: return new AudioMessage(body.data(), item.length);
        case 9: return new VideoMessage(body.data(), item.length);
        default: return new NotifyMessage(body.data(), item.length);
    }
}

// A chunk-size message's body is its size as four bytes, which is what the decoder hands back;
// other bodies use a fill seeded by index * 7, so neighbouring messages differ.
Bytes bodyOf(const Item& item, int index) {
    if (item.type == 1) return u32(uint32_t(item.length));
    return filler(item.length, uint8_t(index * 7));
}

// Encodes the items in order into one byte stream, as one session writes them.
Bytes encodeAll(const std::vector<Item>& items, std::vector<Decoded>& expected) {
    // One context for the whole sequence, so each message is encoded against the state left by the
    // ones before it, including the chunk-size changes.
    RtmpContext context;
    Bytes stream;
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        Bytes body = bodyOf(item, int(i));
        Header* header = new Header();
        header->channelId = item.channel;
        header->setTimer(int(item.time));
        // The chunk-size message goes on stream 0, media on stream 1.
        header->streamId = item.type == 1 ? 0 : 1;
        header->dataType = item.type;
        Packet packet(header, messageOf(item, body));
        std::unique_ptr<IoBuffer> out(RtmpProtocolEncoder::encodePacket(&context, &packet));
        // A failed encoding is reported and skipped, so no expected entry is added for bytes that
        // were never written.
        EXPECT_TRUE(out);
        if (!out) continue;
        append(stream, bytesOf(out.get()));
        expected.push_back({item.channel, item.time, item.type, body});
    }
    return stream;
}

std::vector<Decoded> describe(const Packets& packets) {
    std::vector<Decoded> result;
    for (const auto& packet : packets) {
        Header* header = packet->getHeader();
        result.push_back({header->channelId, uint32_t(header->time()), header->dataType, bytesOf(packet->getData())});
    }
    return result;
}

struct Sequence {
    const char* name;
    std::vector<Item> items;
};

// Built once; the order of entries matters because ByteByByteDelivery picks its sequence by index.
const std::vector<Sequence>& sequences() {
    static const std::vector<Sequence> table = {
        {"equal times", {{4, 57, 8, 10}, {4, 57, 8, 10}, {4, 80, 8, 10}, {4, 80, 8, 10}, {4, 80, 8, 10}}},
        {"steady deltas", {{6, 0, 9, 300}, {6, 40, 9, 300}, {6, 80, 9, 300}, {6, 120, 9, 50}, {6, 160, 9, 50}}},
        {"backward times", {{4, 500, 8, 5}, {4, 400, 8, 5}, {4, 450, 8, 5}, {4, 100, 8, 200}}},
        {"at and past 0xFFFFFF",
         {{4, 0xFFFFFE, 8, 200}, {4, 0xFFFFFF, 8, 200}, {4, 0x1000000, 8, 200}, {4, 0x1000028, 8, 200},
          {4, 0x1000050, 8, 200}, {4, 0x1000050, 8, 300}, {4, 0x7FFFFFF0, 8, 20}}},
        {"large delta", {{4, 0, 8, 10}, {4, 0x1000000, 8, 10}, {4, 0x2000000, 8, 10}, {4, 0x2000010, 8, 10}}},
        {"chunk-size changes",
         {{6, 0, 9, 1000}, {2, 0, 1, 4096}, {6, 33, 9, 5000}, {2, 0, 1, 1}, {6, 66, 9, 7}, {2, 0, 1, 60000},
          {6, 99, 9, 70000}}},
        {"interleaved chunk streams",
         {{4, 0, 18, 40}, {6, 0, 9, 400}, {4, 23, 8, 130}, {6, 40, 9, 260}, {4, 46, 8, 130}, {6, 80, 9, 129},
          {4, 69, 8, 1}, {70, 69, 8, 300}, {400, 70, 9, 300}}},
    };
    return table;
}

}  // namespace

TEST(RtmpRoundTrip, DecoderReadsWhatTheEncoderWrote) {
    for (const Sequence& sequence : sequences()) {
        SCOPED_TRACE(sequence.name);
        std::vector<Decoded> expected;
        Bytes stream = encodeAll(sequence.items, expected);
        Feed feed;
        ASSERT_TRUE(feed.push(stream));
        EXPECT_EQ(expected, describe(feed.packets));
        // After the whole stream the decoder must be at a message boundary: ready to start, or
        // waiting for the one byte of the next basic header.
        EXPECT_TRUE(feed.context->canStartDecoding(0) || feed.context->bytesNeeded == 1);
    }
}

TEST(RtmpRoundTrip, EveryCutPositionGivesTheSameMessages) {
    for (const Sequence& sequence : sequences()) {
        SCOPED_TRACE(sequence.name);
        std::vector<Decoded> expected;
        Bytes stream = encodeAll(sequence.items, expected);
        // Long streams are cut on a stride, the others at every position.
        size_t stride = stream.size() > 4000 ? 97 : 1;
        // Cuts run from 1 to size - 1, so neither push is empty.
        for (size_t cut = 1; cut < stream.size(); cut += stride) {
            Feed feed;
            ASSERT_TRUE(feed.push(Bytes(stream.begin(), stream.begin() + cut))) << cut;
            ASSERT_TRUE(feed.push(Bytes(stream.begin() + cut, stream.end()))) << cut;
            ASSERT_EQ(expected, describe(feed.packets)) << "cut at " << cut;
        }
    }
}

TEST(RtmpRoundTrip, ByteByByteDelivery) {
    // Entry 3 is "at and past 0xFFFFFF".
    const Sequence& sequence = sequences()[3];  // extended timestamps with continuation chunks
    std::vector<Decoded> expected;
    Bytes stream = encodeAll(sequence.items, expected);
    Feed feed;
    // Each push holds a single byte, so every header field and extended timestamp is split across
    // pushes.
    for (uint8_t byte : stream) ASSERT_TRUE(feed.push({byte}));
    EXPECT_EQ(expected, describe(feed.packets));
}
