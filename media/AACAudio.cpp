/*
 * Holds the AAC sequence header a stream sends and reads ADTS frame headers. addData keeps only
 * the first sequence-header body until reset clears it. getDecoderConfiguration hands back a fresh
 * heap copy, of that body or of the default, which the caller then owns. parseFrameHeader fills
 * the public fields and builds a two-byte configuration once, without taking the mutex.
 */
#include "media/AACAudio.h"

#include "common/Log.h"
#include "netlib/IoBuffer.h"

#include <cstdio>

namespace {

const int kAdtsHeaderLength = 7;
const int kSamplingRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                16000, 12000, 11025, 8000,  7350,  0,     0,     0};
// AAC-LC, 48000 Hz, 2 channels: what a stream that never sent its sequence header most likely is.
const uint8_t kDefaultConfiguration[4] = {0xAF, 0x00, 0x11, 0x90};

}  // namespace

AACAudio::AACAudio() = default;

int AACAudio::samplingRateOfIndex(int index) { return index >= 0 && index < 16 ? kSamplingRates[index] : 0; }

AACAudio::~AACAudio() { logDebug("delete AACAudio"); }

void AACAudio::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    decoderConfiguration_.clear();
}

// The upper nibble of an FLV audio tag's first byte is its sound format; 10 (0x0A) is AAC, so a
// body starting AF passes.
bool AACAudio::canHandleData(const IoBuffer* body) {
    if (body == nullptr || body->remaining() <= 0) return false;
    return (body->peek(0) >> 4) == 0x0A;
}

bool AACAudio::addData(const IoBuffer* body) {
    if (body == nullptr) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    // Once a header is stored, later ones are ignored until reset.
    if (!decoderConfiguration_.empty()) return true;
    // The second byte 0 marks a sequence header; at least one byte of configuration must follow
    // the two tag bytes. Raw frames are passed over yet still answered true.
    if (body->remaining() >= 3 && body->peek(1) == 0) {
        const uint8_t* start = body->array() + body->position();
        decoderConfiguration_.assign(start, start + body->remaining());
    }
    return true;
}

IoBuffer* AACAudio::getDecoderConfiguration() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The default is handed out but not stored, so that the stream's real sequence header, when it comes
    // later, is still captured.
    const uint8_t* bytes = decoderConfiguration_.empty() ? kDefaultConfiguration : decoderConfiguration_.data();
    int length = decoderConfiguration_.empty() ? static_cast<int>(sizeof(kDefaultConfiguration))
                                               : static_cast<int>(decoderConfiguration_.size());
    // A new buffer on each call, owned by the caller.
    IoBuffer* copy = new IoBuffer(length);
    copy->putBytes(bytes, length);
    return copy;
}

bool AACAudio::hasDecoderConfiguration() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !decoderConfiguration_.empty();
}

int AACAudio::parseFrameHeader(const uint8_t* frame, int length, int kind) {
    // Only samplesPerFrame changes here; the other fields keep their earlier values.
    if (kind == kMp3) {
        samplesPerFrame = 1152;
        return 0;
    }
    if (kind != kAdts || frame == nullptr || length < kAdtsHeaderLength) return 0;

    bool hasCrc = (frame[1] & 0x01) == 0;
    int profile = (frame[2] >> 6) & 0x03;
    int samplingIndex = (frame[2] >> 2) & 0x0F;
    // The index is four bits, so the table lookup stays in range; indexes 13 to 15 give 0 and are
    // rejected below.
    samplingRate = kSamplingRates[samplingIndex];
    channelConfiguration = ((frame[2] & 0x01) << 2) | ((frame[3] >> 6) & 0x03);
    // The 13-bit length counts the header too: for example 369 with no CRC returns 369 - 7 = 362.
    int frameLength = ((frame[3] & 0x03) << 11) | (frame[4] << 3) | ((frame[5] >> 5) & 0x07);
    int rawDataBlocks = frame[6] & 0x03;
    int thisHeaderSize = hasCrc ? 9 : 7;
    // A frame shorter than its own header is damage like a zero length: a negative payload length must
    // not reach the callers.
    if (samplingRate == 0 || channelConfiguration == 0 || frameLength < thisHeaderSize) return 0;
    samplesPerFrame = 1024;
    if (rawDataBlocks != 0) {
        printf("Multiple blocks per frame in ADTS not supported\n");
        return 0;
    }
    // Built from the first usable header only; later headers with other settings leave it as it
    // is.
    if (!builtConfiguration) {
        builtConfiguration.reset(new IoBuffer(2));
        // Object type (profile + 1) in 5 bits, then the 4-bit index, then 4 channel bits: LC
        // (profile 1), index 4 and 2 channels give 12 10.
        builtConfiguration->put(((profile + 1) << 3) | (samplingIndex >> 1));
        builtConfiguration->put(((samplingIndex & 1) << 7) | (channelConfiguration << 3));
    }
    headerSize = thisHeaderSize;
    return frameLength - headerSize;
}
