/*
 * Tests the codec objects that keep stream headers from audio and video message bodies (AACAudio,
 * AVCVideo), the factories that hand them out, and StreamCodecInfo. Each test builds an IoBuffer
 * with body(), feeds it to addData or a factory, and reads back what the codec kept through
 * take(). The tests pin down which header is kept when several arrive and what reset clears. They
 * also check how ADTS header fields and failures show up in the parser's public fields.
 */
#include "media/AACAudio.h"
#include "media/AVCVideo.h"
#include "media/CodecFactories.h"
#include "media/StreamCodecInfo.h"
#include "netlib/IoBuffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The buffer is sized to the bytes exactly, so an empty vector gives a zero-capacity buffer;
// CanHandleOnlyAacBodies passes such an empty body.
std::unique_ptr<IoBuffer> body(const Bytes& bytes) {
    std::unique_ptr<IoBuffer> buffer(new IoBuffer(static_cast<int>(bytes.size())));
    buffer->putBytes(bytes.data(), static_cast<int>(bytes.size()));
    return buffer;
}

// Copies the readable span from position to limit, then deletes the buffer, so the getters'
// results are treated as the caller's to free. A null result becomes an empty vector.
Bytes take(IoBuffer* buffer) {
    if (buffer == nullptr) return {};
    Bytes bytes(buffer->array() + buffer->position(), buffer->array() + buffer->limit());
    delete buffer;
    return bytes;
}

TEST(AACAudioTest, KeepsTheFirstSequenceHeaderOnly) {
    AACAudio aac;
    // Before any header arrives, a default configuration is handed out; the comparison pins its
    // four bytes.
    EXPECT_EQ(take(aac.getDecoderConfiguration()), (Bytes{0xAF, 0x00, 0x11, 0x90}));  // default
    EXPECT_FALSE(aac.hasDecoderConfiguration());  // handing out the default does not keep it
    // Neither this body nor the two-byte one below becomes the configuration: the value read back
    // later is the header from the next full header body.
    aac.addData(body({0xAF, 0x01, 0x21, 0x10}).get());
    aac.addData(body({0xAF, 0x00}).get());  // too short to be a header
    auto header = body({0xAF, 0x00, 0x12, 0x10});
    aac.addData(header.get());
    // addData reads the header without moving the caller's buffer position.
    EXPECT_EQ(header->position(), 0);
    EXPECT_TRUE(aac.hasDecoderConfiguration());
    // Only the first header is kept; this later one is ignored until reset clears the stored one.
    aac.addData(body({0xAF, 0x00, 0x13, 0x08}).get());
    EXPECT_EQ(take(aac.getDecoderConfiguration()), (Bytes{0xAF, 0x00, 0x12, 0x10}));
    aac.reset();
    aac.addData(body({0xAF, 0x00, 0x13, 0x08}).get());
    EXPECT_EQ(take(aac.getDecoderConfiguration()), (Bytes{0xAF, 0x00, 0x13, 0x08}));
}

TEST(AACAudioTest, CanHandleOnlyAacBodies) {
    AACAudio aac;
    EXPECT_TRUE(aac.canHandleData(body({0xAF, 0x01}).get()));
    EXPECT_FALSE(aac.canHandleData(body({0x2F, 0x01}).get()));
    EXPECT_FALSE(aac.canHandleData(body({}).get()));
    EXPECT_EQ(aac.getName(), "AAC");
}

TEST(AACAudioTest, ParsesAdtsHeaders) {
    AACAudio aac;
    const uint8_t header[] = {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC};
    // The return is the payload after the header. The CRC case below is written as 371 - 9, and
    // 364 is 371 - 7 for this 7-byte header.
    EXPECT_EQ(aac.parseFrameHeader(header, sizeof(header), AACAudio::kAdts), 364);
    EXPECT_EQ(aac.samplingRate, 44100);
    EXPECT_EQ(aac.channelConfiguration, 2);
    EXPECT_EQ(aac.samplesPerFrame, 1024);
    EXPECT_EQ(aac.headerSize, 7);
    // The first usable header also builds a two-byte configuration; later headers leave it as it
    // is.
    ASSERT_TRUE(aac.builtConfiguration);
    EXPECT_EQ(Bytes(aac.builtConfiguration->array(), aac.builtConfiguration->array() + 2), (Bytes{0x12, 0x10}));

    // Later headers never change the built configuration; a CRC makes the header 9 bytes.
    const uint8_t withCrc[] = {0xFF, 0xF0, 0x4C, 0x40, 0x2E, 0x7F, 0xFC};
    EXPECT_EQ(aac.parseFrameHeader(withCrc, sizeof(withCrc), AACAudio::kAdts), 371 - 9);
    EXPECT_EQ(aac.samplingRate, 48000);
    EXPECT_EQ(aac.channelConfiguration, 1);
    EXPECT_EQ(Bytes(aac.builtConfiguration->array(), aac.builtConfiguration->array() + 2), (Bytes{0x12, 0x10}));

    // With the kMp3 kind, a null pointer and zero length still set samplesPerFrame, to 1152 where
    // ADTS gave 1024.
    aac.parseFrameHeader(nullptr, 0, AACAudio::kMp3);
    EXPECT_EQ(aac.samplesPerFrame, 1152);
}

TEST(AACAudioTest, UnusableAdtsHeadersGiveZero) {
    struct Case {
        Bytes header;
        int samplingRate;
    };
    // Each header fails one check, and none builds a configuration. samplingRate shows how far
    // parsing got: only the bad sampling index fails before the rate is stored, and the other
    // cases fail with 44100 already set.
    const Case cases[] = {
        {{0xFF, 0xF1, 0x74, 0x80, 0x2E, 0x7F, 0xFC}, 0},      // sampling index 13
        {{0xFF, 0xF1, 0x50, 0x00, 0x2E, 0x7F, 0xFC}, 44100},  // channel configuration 0
        {{0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC}, 44100},  // frame length 0
        {{0xFF, 0xF1, 0x50, 0x80, 0x00, 0x9F, 0xFC}, 44100},  // frame length 4, shorter than its header
        {{0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFD}, 44100},  // two raw data blocks
    };
    for (const Case& c : cases) {
        AACAudio aac;
        // Output is captured so that anything printed for a bad header stays out of the test log.
        testing::internal::CaptureStdout();
        EXPECT_EQ(aac.parseFrameHeader(c.header.data(), static_cast<int>(c.header.size()), AACAudio::kAdts), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(aac.samplingRate, c.samplingRate);
        EXPECT_FALSE(aac.builtConfiguration);
    }
    AACAudio aac;
    const uint8_t shortHeader[] = {0xFF, 0xF1, 0x50};
    // Three bytes are too few for a header, so parsing returns 0 before any field is set.
    EXPECT_EQ(aac.parseFrameHeader(shortHeader, sizeof(shortHeader), AACAudio::kAdts), 0);
    EXPECT_EQ(aac.samplingRate, 0);
}

TEST(AVCVideoTest, KeepsConfigurationOnceAndTheLastKeyFrame) {
    AVCVideo avc;
    EXPECT_EQ(avc.getKeyframe(), nullptr);
    EXPECT_EQ(avc.getDecoderConfiguration(), nullptr);
    // A body starting 0x27, the non-key first byte used by frameBody, is accepted but not stored
    // as the key frame.
    EXPECT_TRUE(avc.addData(body({0x27, 0x01, 0x00}).get()));
    EXPECT_EQ(avc.getKeyframe(), nullptr);

    // A key-frame sequence header is kept both as the decoder configuration and as the latest key
    // frame.
    auto header = body({0x17, 0x00, 0x01, 0x64});
    header->skip(0);
    EXPECT_TRUE(avc.addData(header.get()));
    EXPECT_EQ(take(avc.getDecoderConfiguration()), (Bytes{0x17, 0x00, 0x01, 0x64}));
    EXPECT_EQ(take(avc.getKeyframe()), (Bytes{0x17, 0x00, 0x01, 0x64}));

    // A key-frame body is accepted. The header that follows replaces it as the latest key frame
    // but not as the configuration.
    EXPECT_TRUE(avc.addData(body({0x17, 0x01, 0x65, 0x88}).get()));
    avc.addData(body({0x17, 0x00, 0x02}).get());  // a second header does not replace the first
    EXPECT_EQ(take(avc.getDecoderConfiguration()), (Bytes{0x17, 0x00, 0x01, 0x64}));
    EXPECT_EQ(take(avc.getKeyframe()), (Bytes{0x17, 0x00, 0x02}));

    // A non-AVC body is refused, while an empty one is still accepted.
    EXPECT_FALSE(avc.addData(body({0x12, 0x00}).get()));  // not AVC
    EXPECT_TRUE(avc.addData(body({}).get()));
    // reset drops both stored buffers; frames stay droppable after it.
    avc.reset();
    EXPECT_EQ(avc.getKeyframe(), nullptr);
    EXPECT_EQ(avc.getDecoderConfiguration(), nullptr);
    EXPECT_TRUE(avc.canDropFrames());
}

// ffmpeg's FLV output without a global header sends a sequence header with no record: a later one with
// parameter sets takes its place (players joining later need them), and none replaces that one.
TEST(AVCVideoTest, AHeaderWithoutParameterSetsGivesWayToOneWithThem) {
    const Bytes empty = {0x17, 0x00, 0x00, 0x00, 0x00};
    const Bytes whole = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00, 0x04,
                         0x67, 0x42, 0xC0, 0x1E, 0x01, 0x00, 0x02, 0x68, 0xCE};
    // This differs from whole only in its last byte, so it is a second header with parameter sets
    // that must not displace the first.
    Bytes other = whole;
    other.back() = 0xCF;
    AVCVideo avc;
    EXPECT_TRUE(avc.addData(body(empty).get()));
    EXPECT_EQ(take(avc.getDecoderConfiguration()), empty);
    EXPECT_TRUE(avc.addData(body(whole).get()));
    EXPECT_EQ(take(avc.getDecoderConfiguration()), whole);
    // Neither a later empty header nor a different complete one displaces the stored complete
    // header.
    for (const Bytes& later : {empty, other}) {
        EXPECT_TRUE(avc.addData(body(later).get()));
        EXPECT_EQ(take(avc.getDecoderConfiguration()), whole);
    }
}

TEST(CodecFactoryTest, HandsOutTheSameHeldCodecForMatchingBodies) {
    AudioCodecFactory audio;
    VideoCodecFactory video;
    // The factory returns the same pointer for any matching body, whatever the second byte. A
    // first byte it does not know gives null.
    IAudioStreamCodec* aac = audio.getAudioCodec(body({0xAF, 0x00}).get());
    ASSERT_NE(aac, nullptr);
    EXPECT_EQ(aac, audio.getAudioCodec(body({0xAF, 0x01}).get()));
    EXPECT_EQ(audio.getAudioCodec(body({0x2F}).get()), nullptr);
    IVideoStreamCodec* avc = video.getVideoCodec(body({0x17, 0x00}).get());
    ASSERT_NE(avc, nullptr);
    EXPECT_EQ(avc->getName(), "AVC");
    EXPECT_EQ(video.getVideoCodec(body({0x12}).get()), nullptr);

    StreamCodecInfo info;
    // With no video codec set, the name is an empty string.
    EXPECT_EQ(info.getVideoCodecName(), "");
    info.setVideoCodec(avc);
    info.setAudioCodec(aac);
    EXPECT_EQ(info.getVideoCodecName(), "AVC");
    EXPECT_EQ(info.getAudioCodecName(), "");
    EXPECT_EQ(info.getVideoCodec(), avc);
}

}  // namespace
