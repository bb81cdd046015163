/*
 * Tests ServerUtil's fixed-width integer readers and writers on a ByteVector, the chunk basic
 * header's encoding of a channel id, the header length for each format, and timestamp comparison
 * across the 32-bit wrap. It also checks the AAC sample-rate lookup, including its fallback for
 * indexes outside the table.
 */
#include "common/ServerUtil.h"

#include "tests/common/ByteVector.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string bytesOf(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values) bytes.push_back(static_cast<char>(value));
    return bytes;
}

}  // namespace

TEST(ServerUtilBytes, ReadersTakeTheirByteOrder) {
    ByteVector buffer;
    // The three reads consume the buffer in order: 3 big-endian bytes, then 4 little-endian bytes
    // (01 00 00 80 is 0x80000001), then 4 big-endian bytes.
    buffer.bytes = bytesOf({0xFF, 0xFE, 0xFD, /**/ 0x01, 0x00, 0x00, 0x80, /**/ 0x80, 0x00, 0x00, 0x01});
    EXPECT_EQ(ServerUtil::readMediumInt(&buffer), 0xFFFEFD);
    EXPECT_EQ(ServerUtil::readReverseInt(&buffer), static_cast<int>(0x80000001u));
    EXPECT_EQ(ServerUtil::readInt(&buffer), static_cast<int>(0x80000001u));
}

TEST(ServerUtilBytes, WritersAppendTheirByteOrder) {
    ByteVector buffer;
    // 0x7A123456 is written as 12 34 56; the following reverse int 1 is written as 01 00 00 00.
    ServerUtil::writeMediumInt(&buffer, 0x7A123456);  // only the low 24 bits
    ServerUtil::writeReverseInt(&buffer, 1);
    EXPECT_EQ(buffer.bytes, bytesOf({0x12, 0x34, 0x56, /**/ 0x01, 0x00, 0x00, 0x00}));
}

TEST(ServerUtilBytes, BasicHeaderRoundTrip) {
    struct Case { int channelId; std::string expected; };
    // The format sits in the top two bits (0x40 for format 1). Larger ids store id - 64: 319 gives
    // 255, and 320 gives 256, written low byte first as 00 01.
    const Case cases[] = {
        {2, bytesOf({0x42})},                            // format 1, id 2
        {63, bytesOf({0x7F})},                           // largest one-byte id
        {64, bytesOf({0x40, 0x00})},                     // smallest two-byte id
        {319, bytesOf({0x40, 0xFF})},                    // largest two-byte id
        {320, bytesOf({0x41, 0x00, 0x01})},              // smallest three-byte id: low byte, high byte
        {64 + 65535, bytesOf({0x41, 0xFF, 0xFF})},       // largest id
    };
    for (const Case& c : cases) {
        ByteVector buffer;
        ServerUtil::encodeHeaderByte(&buffer, 1, c.channelId);
        ASSERT_EQ(buffer.bytes, c.expected) << c.channelId;
        int header = 0;
        // Packs the encoded bytes big-endian into one int, as the decoders expect; 41 00 01
        // becomes 0x410001.
        for (char byte : buffer.bytes) header = (header << 8) | static_cast<unsigned char>(byte);
        int byteCount = static_cast<int>(buffer.bytes.size());
        EXPECT_EQ(ServerUtil::decodeChannelId(header, byteCount), c.channelId);
        EXPECT_EQ(ServerUtil::decodeHeaderSize(header, byteCount), 1);
    }
}

TEST(ServerUtilBytes, HeaderLengthPerFormat) {
    EXPECT_EQ(ServerUtil::getHeaderLength(0), 12);
    EXPECT_EQ(ServerUtil::getHeaderLength(1), 8);
    EXPECT_EQ(ServerUtil::getHeaderLength(2), 4);
    EXPECT_EQ(ServerUtil::getHeaderLength(3), 1);
    // Only the low 8 bits are used, and 0x103 & 0xFF is 3.
    EXPECT_EQ(ServerUtil::getHeaderLength(0x103), 1);  // only the low 8 bits count
    EXPECT_EQ(ServerUtil::getHeaderLength(4), -1);
}

TEST(ServerUtilBytes, TimestampsCompareAcrossTheWrap) {
    EXPECT_EQ(ServerUtil::compareTimestamps(5, 3), 1);
    EXPECT_EQ(ServerUtil::compareTimestamps(3, 3), 0);
    // 0x80000010 is 0x20 past 0x7FFFFFF0, even though it is negative as a signed int.
    EXPECT_EQ(ServerUtil::compareTimestamps(static_cast<int>(0x80000010u), 0x7FFFFFF0), 1);
    EXPECT_EQ(ServerUtil::diffTimestamps(static_cast<int>(0x80000010u), 0x7FFFFFF0), 0x20);
    // 0 comes one step after 0xFFFFFFFF.
    EXPECT_EQ(ServerUtil::diffTimestamps(0, static_cast<int>(0xFFFFFFFFu)), 1);
}

TEST(ServerUtilBytes, AacSampleRateTable) {
    // Indexes 10 to 15, like the negative index below, fall back to 44100.
    const int expected[16] = {44100, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                              16000, 12000, 44100, 44100, 44100, 44100, 44100, 44100};
    for (int index = 0; index < 16; ++index) EXPECT_EQ(ServerUtil::aacSampleRate(index), expected[index]) << index;
    EXPECT_EQ(ServerUtil::aacSampleRate(-1), 44100);
}
