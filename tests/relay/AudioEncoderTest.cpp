#include "relay/AudioEncoder.h"

#include "netlib/IoBuffer.h"
#include "relay/AdtsHeader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

constexpr int kRate = 44100;
constexpr int kChannels = 2;

// One second of a 440 Hz tone, planar float: the left plane, then the right one.
std::vector<float> tone(int samples) {
    std::vector<float> planes(static_cast<size_t>(samples) * kChannels);
    for (int i = 0; i < samples; ++i) {
        const float value = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / kRate);
        planes[i] = value;
        planes[samples + i] = -value;
    }
    return planes;
}

// The PCM of samples [from, from + count) in the encoder's layout: plane after plane.
std::vector<uint8_t> piece(const std::vector<float>& planes, int total, int from, int count) {
    std::vector<uint8_t> bytes(static_cast<size_t>(count) * kChannels * sizeof(float));
    for (int channel = 0; channel < kChannels; ++channel) {
        std::memcpy(bytes.data() + static_cast<size_t>(channel) * count * sizeof(float),
                    planes.data() + static_cast<size_t>(channel) * total + from, static_cast<size_t>(count) * sizeof(float));
    }
    return bytes;
}

// Feeds the tone in pieces of the given sizes (cycling), flushes, and returns every packet's bytes.
std::vector<std::vector<uint8_t>> encodeInPieces(const std::vector<int>& sizes, bool& sawFalseWithoutFrame) {
    AudioEncoder encoder;
    encoder.setCodecId(AV_CODEC_ID_AAC);
    encoder.setSampleFormat(AV_SAMPLE_FMT_FLTP);
    encoder.setSampleRate(kRate);
    encoder.setChannels(kChannels);
    encoder.setBitRate(96000);
    EXPECT_TRUE(encoder.open());
    // AAC-LC, 44100 Hz, stereo (FFmpeg's encoder adds an SBR sync extension behind).
    const std::vector<uint8_t>& config = encoder.audioConfig();
    EXPECT_TRUE(config.size() >= 2 && config[0] == 0x12 && config[1] == 0x10);
    EXPECT_EQ(encoder.frameSize(), 1024);

    const int total = kRate;
    const std::vector<float> planes = tone(total);
    std::vector<std::vector<uint8_t>> packets;
    auto drain = [&] {
        while (IoBuffer* packet = encoder.popPacket()) {
            packets.emplace_back(packet->array(), packet->array() + packet->limit());
            delete packet;
        }
    };
    int fed = 0;
    int buffered = 0;
    for (size_t i = 0; fed < total; ++i) {
        const int count = std::min(sizes[i % sizes.size()], total - fed);
        const std::vector<uint8_t> bytes = piece(planes, total, fed, count);
        const bool produced = encoder.encode(bytes.data(), static_cast<int>(bytes.size()));
        buffered += count;
        if (buffered < encoder.frameSize()) {
            sawFalseWithoutFrame = sawFalseWithoutFrame || (!produced && encoder.queuedPackets() == 0);
        } else {
            buffered %= encoder.frameSize();
        }
        fed += count;
        drain();
    }
    EXPECT_TRUE(encoder.flush());
    drain();
    return packets;
}

TEST(AudioEncoder, PcmInPiecesThatAreNotFramesLosesNothing) {
    bool unused = false;
    const std::vector<std::vector<uint8_t>> whole = encodeInPieces({1024}, unused);
    bool sawFalse = false;
    const std::vector<std::vector<uint8_t>> pieces = encodeInPieces({100, 333, 1000, 7, 2500}, sawFalse);
    // The same frames reach the encoder either way: the same packets come out, the last shorter frame
    // and the encoder's delay included.
    ASSERT_EQ(pieces.size(), whole.size());
    EXPECT_EQ(pieces, whole);
    EXPECT_EQ(whole.size(), static_cast<size_t>((kRate + 1023) / 1024 + 1));
    EXPECT_TRUE(sawFalse) << "a call that completes no frame answers false with no packet";
    for (const std::vector<uint8_t>& packet : pieces) {
        EXPECT_EQ(adtsHeaderLength(packet.data(), static_cast<int>(packet.size())), 7) << "each AAC packet is ADTS";
    }
}

TEST(AudioEncoder, UnknownCodecOrNoDataIsRefused) {
    AudioEncoder none;
    EXPECT_FALSE(none.open());
    EXPECT_FALSE(none.encode(nullptr, 0));
    AudioEncoder mp3;
    mp3.setCodecId(AV_CODEC_ID_MP3);
    mp3.setSampleFormat(AV_SAMPLE_FMT_S16P);
    ASSERT_TRUE(mp3.open());
    EXPECT_EQ(mp3.frameSize(), 1152);
    EXPECT_TRUE(mp3.audioConfig().empty());
    const uint8_t silence[4] = {};
    EXPECT_FALSE(mp3.encode(silence, 0));
}

}  // namespace
