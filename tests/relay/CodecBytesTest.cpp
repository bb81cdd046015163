#include "relay/AdtsHeader.h"
#include "relay/ParameterSetCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

// An ADTS header: MPEG-4, no CRC unless asked, the fields given, one raw data block.
Bytes adts(int profile, int samplingIndex, int channels, int frameLength, bool crc = false, int blocks = 0) {
    return {0xFF,
            static_cast<uint8_t>(crc ? 0xF0 : 0xF1),
            static_cast<uint8_t>((profile << 6) | (samplingIndex << 2) | (channels >> 2)),
            static_cast<uint8_t>(((channels & 3) << 6) | (frameLength >> 11)),
            static_cast<uint8_t>(frameLength >> 3),
            static_cast<uint8_t>(((frameLength & 7) << 5) | 0x1F),
            static_cast<uint8_t>(0xFC | blocks)};
}

TEST(ParseAdtsHeader, PayloadLengthAndAudioSpecificConfig) {
    struct Case {
        const char* name;
        Bytes header;
        int payload;
        Bytes config;
    };
    const Case cases[] = {
        {"AAC-LC 44100 stereo", adts(1, 4, 2, 200), 193, {0x12, 0x10}},
        {"with CRC", adts(1, 4, 2, 200, true), 191, {0x12, 0x10}},
        {"48000 mono", adts(1, 3, 1, 100), 93, {0x11, 0x88}},
        {"index 13", adts(1, 13, 2, 200), 0, {}},
        {"channel configuration 0", adts(1, 4, 0, 200), 0, {}},
        {"frame length 0", adts(1, 4, 2, 0), 0, {}},
        {"frame length shorter than the header", adts(1, 4, 2, 5), 0, {}},
        {"two raw data blocks", adts(1, 4, 2, 200, false, 1), 0, {}},
    };
    for (const Case& entry : cases) {
        Bytes config;
        testing::internal::CaptureStdout();
        EXPECT_EQ(parseAdtsHeader(entry.header.data(), static_cast<int>(entry.header.size()), config), entry.payload)
            << entry.name;
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(config, entry.config) << entry.name;
        if (std::string(entry.name) == "two raw data blocks") {
            EXPECT_EQ(printed, "Multiple blocks per frame in ADTS not supported\n");
        }
    }
    Bytes kept = {0xAA, 0xBB};
    const Bytes header = adts(1, 4, 2, 200);
    EXPECT_EQ(parseAdtsHeader(header.data(), 7, kept), 193);
    EXPECT_EQ(kept, (Bytes{0xAA, 0xBB})) << "an existing configuration stays";
    EXPECT_EQ(parseAdtsHeader(header.data(), 6, kept), 0) << "too short to be a header";
}

TEST(AdtsDetection, WholeAdtsFramesOnlyNotRawFramesThatStartAlike) {
    Bytes frame = adts(1, 4, 2, 20);
    frame.resize(20, 0x21);
    EXPECT_EQ(adtsHeaderLength(frame.data(), 20), 7);
    Bytes crcFrame = adts(1, 4, 2, 20, true);
    crcFrame.resize(20, 0x21);
    EXPECT_EQ(adtsHeaderLength(crcFrame.data(), 20), 9);
    // Raw AAC frames whose first two bytes both have their low bit set (common in stereo) keep all
    // their bytes: they lack the sync word.
    Bytes raw = {0x21, 0x1B, 0x94, 0x0A, 0x33, 0x10, 0x00, 0x42};
    EXPECT_EQ(adtsHeaderLength(raw.data(), static_cast<int>(raw.size())), 0);
    // The sync word with another frame length is no frame of this size either.
    EXPECT_EQ(adtsHeaderLength(frame.data(), 19), 0);
    EXPECT_EQ(adtsHeaderLength(frame.data(), 6), 0);
}

TEST(AdtsHeaderMaking, RoundTripsThroughTheParser) {
    std::array<uint8_t, 7> header{};
    ASSERT_TRUE(makeAdtsHeader({0x12, 0x10}, 193, header));
    Bytes frame(header.begin(), header.end());
    frame.resize(200, 0);
    Bytes config;
    EXPECT_EQ(parseAdtsHeader(frame.data(), 200, config), 193);
    EXPECT_EQ(config, (Bytes{0x12, 0x10}));
    EXPECT_EQ(adtsHeaderLength(frame.data(), 200), 7);
    EXPECT_FALSE(makeAdtsHeader({0x12}, 10, header));
    EXPECT_FALSE(makeAdtsHeader({0x2A, 0x10}, 10, header)) << "object type 5 (SBR) has no ADTS profile";
    EXPECT_FALSE(makeAdtsHeader({0x12, 0x10}, 8190, header)) << "larger than a 13-bit frame length";
}

TEST(CaptureParameterSets, SpsAndPpsWithTheirStartCodesWhateverTheirLength) {
    const Bytes sps4 = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xAA};
    const Bytes pps3 = {0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
    const Bytes idr4 = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x10};
    const Bytes sei3 = {0, 0, 1, 0x06, 0x05, 0x01, 0x02};
    struct Case {
        const char* name;
        std::vector<Bytes> units;
        Bytes leading;
        Bytes expected;
    };
    auto join = [](const std::vector<Bytes>& parts) {
        Bytes all;
        for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const Case cases[] = {
        {"4-byte SPS, 3-byte PPS, then a slice", {sps4, pps3, idr4}, {}, join({sps4, pps3})},
        {"SEI first, junk before", {sei3, sps4, pps3, idr4}, {0x12, 0x34}, join({sps4, pps3})},
        {"slice only", {idr4}, {}, {}},
    };
    for (const Case& entry : cases) {
        Bytes packet = entry.leading;
        const Bytes units = join(entry.units);
        packet.insert(packet.end(), units.begin(), units.end());
        Bytes captured;
        captureParameterSets(packet.data(), static_cast<int>(packet.size()), captured);
        EXPECT_EQ(captured, entry.expected) << entry.name;
    }
    Bytes none;
    captureParameterSets(nullptr, 0, none);
    const Bytes tiny = {0, 0, 1, 0x67};
    captureParameterSets(tiny.data(), 4, none);
    EXPECT_TRUE(none.empty());
}

}  // namespace
