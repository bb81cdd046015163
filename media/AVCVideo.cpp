/*
 * Keeps, for outputs that start late, the AVC sequence header and the last key-frame body. addData
 * stores them under the mutex. The getters return heap copies, or null while nothing is kept.
 */
#include "media/AVCVideo.h"

#include "common/Log.h"
#include "media/AvcNalUnits.h"
#include "netlib/IoBuffer.h"

namespace {

IoBuffer* copyOf(const std::vector<uint8_t>& bytes) {
    // Null before the first header or key frame, and after reset.
    if (bytes.empty()) return nullptr;
    IoBuffer* copy = new IoBuffer(static_cast<int>(bytes.size()));
    copy->putBytes(bytes.data(), static_cast<int>(bytes.size()));
    return copy;
}

}  // namespace

AVCVideo::~AVCVideo() { logDebug("delete AVCVideo"); }

void AVCVideo::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Assigning new empty vectors also gives up the storage that clear would keep.
    decoderConfiguration_ = std::vector<uint8_t>();
    configurationHasSets_ = false;
    keyframe_ = std::vector<uint8_t>();
}

bool AVCVideo::canHandleData(const IoBuffer* body) {
    if (body == nullptr || body->remaining() <= 0) return false;
    // The low nibble of an FLV video tag's first byte is the codec id; 7 is AVC.
    return (body->peek(0) & 0x0F) == 7;
}

bool AVCVideo::addData(const IoBuffer* body) {
    if (body == nullptr || body->remaining() <= 0) return true;
    if (!canHandleData(body)) return false;
    const uint8_t* start = body->array() + body->position();
    int length = body->remaining();
    // Upper nibble 1 is a key frame; other frames are accepted but not kept.
    if ((start[0] >> 4) != 1) return true;  // not a key frame
    const bool header = length >= 2 && start[1] == 0;
    // A header without parameter sets (its encoder sends them in its key frames) gives way to a later one
    // that has them, which players joining later need more.
    const bool withSets = header && avc::sequenceHeaderHasParameterSets(start, size_t(length));
    std::lock_guard<std::mutex> lock(mutex_);
    // A header without sets is kept at first and replaced by a later one with sets; after that,
    // only reset lets a new header in.
    if (header && (decoderConfiguration_.empty() || (withSets && !configurationHasSets_))) {
        decoderConfiguration_.assign(start, start + length);
        configurationHasSets_ = withSets;
    }
    // Every key-frame body overwrites this, the sequence header included.
    keyframe_.assign(start, start + length);
    return true;
}

IoBuffer* AVCVideo::getKeyframe() {
    std::lock_guard<std::mutex> lock(mutex_);
    return copyOf(keyframe_);
}

IoBuffer* AVCVideo::getDecoderConfiguration() {
    std::lock_guard<std::mutex> lock(mutex_);
    return copyOf(decoderConfiguration_);
}
