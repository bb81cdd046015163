/*
 * Turns FLV tag bodies into elementary frames for the TS muxer. video() keeps the AVC
 * configuration from a sequence header, or from the first frame carrying SPS and PPS, and rewrites
 * NAL units as an Annex-B access unit. audio() keeps the AudioSpecificConfig or a fallback and
 * wraps raw AAC in ADTS. Configuration payloads return false and only change the parser's state,
 * so frames come out only once their track is configured.
 */
#include "outputs/ts/FlvElementaryParser.h"

#include "common/Log.h"
#include "common/MediaFrameRecord.h"
#include "media/AvcNalUnits.h"

#include <algorithm>

namespace {

constexpr int kAvcCodecId = 7;
constexpr int kAacSoundFormat = 10;
constexpr int kNalSps = 7;
constexpr int kNalDelimiter = 9;
constexpr int kMaxAdtsFrame = 0x1FFF;
constexpr size_t kEmptySequenceHeaderBytes = 5;  // the body header and no record
const uint8_t kStartCode[4] = {0, 0, 0, 1};

void appendNal(std::vector<uint8_t>& out, const uint8_t* nal, size_t length) {
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), nal, nal + length);
}

uint32_t readBigEndian(const uint8_t* at, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | at[i];
    return value;
}

}  // namespace

void FlvElementaryParser::refuse(const char* what) {
    // Refusals are keyed by their text, so each distinct message is logged once per parser.
    if (std::find(m_refusalsLogged.begin(), m_refusalsLogged.end(), what) != m_refusalsLogged.end()) return;
    m_refusalsLogged.emplace_back(what);
    logWarn("TsEngine %s: %s refused (later ones are dropped silently)", m_name.c_str(), what);
}

bool FlvElementaryParser::video(const uint8_t* payload, size_t length, ElementaryFrame& frame) {
    // Byte 0's low nibble is the codec id and byte 1 the AVC packet type; five bytes also cover
    // the 24-bit composition time read below.
    if (length < 5 || (payload[0] & 0x0F) != kAvcCodecId) return false;
    if (payload[1] == 0) {
        // A sequence header with no record at all is that of an encoder that sends its parameter sets in
        // its key frames, not damage.
        if (length > kEmptySequenceHeaderBytes && !readAvcConfiguration(payload, length)) {
            refuse("an AVC sequence header whose lengths overrun it");
        }
        return false;
    }
    // Packet types other than 0 and 1 give nothing; until an SPS is known, a frame is dropped
    // unless it carries SPS and PPS itself.
    if (payload[1] != 1 || (m_sps.empty() && !takeInBandParameterSets(payload, length))) return false;
    int32_t composition = static_cast<int32_t>(readBigEndian(payload + 2, 3));
    // Sign-extends the 24-bit composition time: 0xFFFFC0 becomes -64 ms.
    if (composition & 0x800000) composition -= 0x1000000;
    frame.compositionMs = composition;
    frame.keyFrame = (payload[0] >> 4) == 1;
    frame.data.clear();
    frame.data.reserve(length + m_sps.size() + m_pps.size() + 32);
    static const uint8_t kDelimiter[2] = {kNalDelimiter, 0xF0};
    // Each access unit starts with the delimiter written here; delimiters already in the payload
    // are skipped below so none is doubled.
    appendNal(frame.data, kDelimiter, 2);
    bool parameterSets = false;
    const size_t headerEnd = frame.data.size();
    AvcNalUnits units(payload + 5, length - 5, m_nalLengthSize);
    const uint8_t* unit = nullptr;
    size_t unitLength = 0;
    while (units.next(unit, unitLength)) {
        const int type = unit[0] & 0x1F;
        parameterSets = parameterSets || type == kNalSps;
        if (type != kNalDelimiter) appendNal(frame.data, unit, unitLength);
    }
    // A damaged unit list drops the whole frame, along with the units already appended.
    if (units.damaged()) {
        refuse("an AVC frame whose NAL unit lengths overrun it");
        return false;
    }
    if (frame.data.size() == headerEnd) return false;
    if (frame.keyFrame && !parameterSets) {
        std::vector<uint8_t> sets;
        appendNal(sets, m_sps.data(), m_sps.size());
        appendNal(sets, m_pps.data(), m_pps.size());
        // The stored SPS and PPS go right after the delimiter and before the slices, so each key
        // frame carries its parameter sets.
        frame.data.insert(frame.data.begin() + static_cast<long>(headerEnd), sets.begin(), sets.end());
    }
    return true;
}

bool FlvElementaryParser::takeInBandParameterSets(const uint8_t* payload, size_t length) {
    avc::ParameterSets sets;
    if (!avc::inBandParameterSets(payload, length, sets, m_nalLengthSize)) return false;
    m_sps = std::move(sets.sps);
    m_pps = std::move(sets.pps);
    return true;
}

bool FlvElementaryParser::readAvcConfiguration(const uint8_t* payload, size_t length) {
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
    if (!readAvcSequenceHeader(std::vector<uint8_t>(payload, payload + length), sps, pps)) return false;
    // The record's fifth byte (after the 5-byte tag body header) holds the NAL length size less one.
    const int lengthSize = (payload[5 + 4] & 0x03) + 1;
    // A three-byte length size is refused; video() then logs it under the overrun message.
    if (lengthSize == 3) return false;
    // The first configuration stays: the engine's decoders were set up with it.
    if (!m_sps.empty()) return true;
    m_sps = std::move(sps);
    m_pps = std::move(pps);
    m_nalLengthSize = lengthSize;
    return true;
}

void FlvElementaryParser::setAudioFallback(int samplingIndex, int channels) {
    // Ignored once any configuration is set, or for out-of-range values; a later
    // AudioSpecificConfig still replaces the fallback. Index 3 with 2 channels gives 0x11 0x90.
    if (m_audioConfigured || samplingIndex < 0 || samplingIndex > 12 || channels < 1 || channels > 7) return;
    m_adtsProfile = 1;
    m_samplingIndex = samplingIndex;
    m_channels = channels;
    m_audioConfig[0] = static_cast<uint8_t>((2 << 3) | (samplingIndex >> 1));
    m_audioConfig[1] = static_cast<uint8_t>(((samplingIndex & 1) << 7) | (channels << 3));
    m_audioConfigured = true;
}

bool FlvElementaryParser::readAudioConfiguration(const uint8_t* config, size_t length) {
    if (length < 2) return false;
    const int objectType = config[0] >> 3;
    // The sampling index spans both bytes: 0x12 0x10 reads as object type 2, index 4 and 2
    // channels, giving ADTS profile 1.
    const int samplingIndex = ((config[0] & 0x07) << 1) | (config[1] >> 7);
    const int channels = (config[1] >> 3) & 0x0F;
    // ADTS names the profile in 2 bits and cannot carry an explicit rate or a channel layout of its own.
    if (objectType < 1 || objectType > 4 || samplingIndex > 12 || channels < 1 || channels > 7) return false;
    // ADTS stores the object type less one; each accepted configuration replaces the one before
    // it.
    m_adtsProfile = objectType - 1;
    m_samplingIndex = samplingIndex;
    m_channels = channels;
    m_audioConfig[0] = config[0];
    m_audioConfig[1] = config[1];
    m_audioConfigured = true;
    return true;
}

bool FlvElementaryParser::audio(const uint8_t* payload, size_t length, ElementaryFrame& frame) {
    if (length < 2 || (payload[0] >> 4) != kAacSoundFormat) return false;
    if (payload[1] == 0) {
        if (!readAudioConfiguration(payload + 2, length - 2)) refuse("an AAC configuration that ADTS cannot carry");
        return false;
    }
    if (payload[1] != 1 || !m_audioConfigured) return false;
    // Seven header bytes plus the raw frame after the two-byte tag header; ADTS has 13 bits for
    // this length, hence kMaxAdtsFrame.
    const size_t frameLength = 7 + length - 2;
    if (frameLength > kMaxAdtsFrame) {
        refuse("an AAC frame longer than ADTS can carry");
        return false;
    }
    frame.keyFrame = false;
    frame.compositionMs = 0;
    // Sync word with MPEG-4 and no CRC, then profile, sampling index and channels, the 13-bit
    // frame length across bytes 3 to 5, buffer fullness all ones and one raw block; a 200-byte raw
    // frame with 2 channels has length 207, so bytes 3 to 5 are 0x80, 0x19 and 0xFF.
    frame.data = {0xFF, 0xF1, static_cast<uint8_t>((m_adtsProfile << 6) | (m_samplingIndex << 2) | (m_channels >> 2)),
                  static_cast<uint8_t>(((m_channels & 3) << 6) | (frameLength >> 11)),
                  static_cast<uint8_t>((frameLength >> 3) & 0xFF), static_cast<uint8_t>(((frameLength & 7) << 5) | 0x1F),
                  0xFC};
    frame.data.insert(frame.data.end(), payload + 2, payload + length);
    return true;
}
