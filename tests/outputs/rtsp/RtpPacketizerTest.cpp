/*
 * Checks how RtpPacketizer cuts H.264 NAL units and AAC frames into RTP packets. Each packet is
 * handed to a sink callback, and Sent copies them into strings. The tests check packet sizes
 * against a 1500-byte limit, the marker bit on the last packet of a unit, the sequence number
 * wrapping past 65535, and the payload header bytes.
 */
#include "outputs/rtsp/RtpPacketizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Sent {
    std::vector<std::string> packets;
    RtpPacketizer::Sink sink() {
        return [this](const uint8_t* packet, int length) { packets.emplace_back(reinterpret_cast<const char*>(packet), length); };
    }
};

// The marker is the top bit of the RTP header's second byte. The sequence number is bytes 2 and 3,
// big-endian.
bool marker(const std::string& packet) { return (static_cast<uint8_t>(packet[1]) & 0x80) != 0; }
int sequence(const std::string& packet) { return (static_cast<uint8_t>(packet[2]) << 8) | static_cast<uint8_t>(packet[3]); }

TEST(RtpPacketizer, SendsShortNalUnitsWholeAndSplitsLongOnesIntoFuAFragments) {
    struct Case {
        int length;
        std::vector<size_t> sizes;
    };
    // The RTP header is 12 bytes. A 1401-byte unit goes whole as 1413. Longer units lose their
    // header byte and go in FU-A fragments of 2 header bytes plus up to 1400 bytes. For 5000
    // bytes, 4999 bytes remain, giving 1400, 1400, 1400 and 799, so the last packet is 813.
    const std::vector<Case> cases = {
        {1401, {1413}},
        {1402, {1414, 15}},
        {2801, {1414, 1414}},
        {5000, {1414, 1414, 1414, 813}},
    };
    for (const Case& c : cases) {
        std::string nal(static_cast<size_t>(c.length), 'x');
        nal[0] = static_cast<char>(0xE5);  // forbidden bit set, NRI 3, type 5
        RtpPacketizer::Track track;
        // Starting at 65535 makes the second packet carry 0.
        track.sequence = 65535;
        Sent sent;
        RtpPacketizer::packNalUnit(track, reinterpret_cast<const uint8_t*>(nal.data()), c.length, 1234, true, sent.sink());
        ASSERT_EQ(c.sizes.size(), sent.packets.size()) << c.length;
        for (size_t i = 0; i < sent.packets.size(); ++i) {
            const std::string& packet = sent.packets[i];
            EXPECT_EQ(c.sizes[i], packet.size()) << c.length;
            EXPECT_LE(packet.size(), 1500u);
            EXPECT_EQ(i + 1 == sent.packets.size(), marker(packet)) << c.length;
            EXPECT_EQ(static_cast<int>((65535 + i) & 0xFFFF), sequence(packet)) << "the sequence wraps";
        }
        if (sent.packets.size() == 1) {
            EXPECT_EQ(0x65, static_cast<uint8_t>(sent.packets[0][12])) << "the forbidden bit is cleared";
        } else {
            // 0x7C is NRI 0x60 with type 28. 0x85 is the start bit 0x80 with type 5, and 0x45 is
            // the end bit 0x40 with type 5.
            EXPECT_EQ(0x7C, static_cast<uint8_t>(sent.packets[0][12]));  // NRI 3, FU-A
            EXPECT_EQ(0x85, static_cast<uint8_t>(sent.packets[0][13]));  // start, type 5
            EXPECT_EQ(0x45, static_cast<uint8_t>(sent.packets.back()[13]));  // end, type 5
        }
    }
}

TEST(RtpPacketizer, AacFramesCarryTheirAuHeaderAndOversizedOnesAreFragmented) {
    RtpPacketizer::Track track;
    Sent sent;
    const std::string frame(300, 'a');
    RtpPacketizer::packAac(track, reinterpret_cast<const uint8_t*>(frame.data()), 300, 18000, sent.sink());
    ASSERT_EQ(1u, sent.packets.size());
    // The 316 bytes are 12 of RTP header, 2 of AU-headers-length (0x0010, 16 bits), 2 of AU header
    // and 300 of frame. The AU header's top 13 bits hold the size.
    EXPECT_EQ(316u, sent.packets[0].size());
    EXPECT_EQ(std::string("\x00\x10", 2), sent.packets[0].substr(12, 2));
    EXPECT_EQ(300, (static_cast<uint8_t>(sent.packets[0][14]) << 5) | (static_cast<uint8_t>(sent.packets[0][15]) >> 3));
    EXPECT_TRUE(marker(sent.packets[0]));

    Sent big;
    const std::string large(3000, 'b');
    RtpPacketizer::packAac(track, reinterpret_cast<const uint8_t*>(large.data()), 3000, 18000, big.sink());
    ASSERT_EQ(3u, big.packets.size());
    size_t carried = 0;
    for (size_t i = 0; i < big.packets.size(); ++i) {
        EXPECT_LE(big.packets[i].size(), 1500u);
        EXPECT_EQ(i + 1 == big.packets.size(), marker(big.packets[i]));
        EXPECT_EQ(3000, (static_cast<uint8_t>(big.packets[i][14]) << 5) | (static_cast<uint8_t>(big.packets[i][15]) >> 3))
            << "every fragment names the whole frame's size";
        // Each packet carries 16 bytes of headers, so the payloads must add up to the 3000-byte
        // frame.
        carried += big.packets[i].size() - 16;
    }
    EXPECT_EQ(3000u, carried);
}

}  // namespace
