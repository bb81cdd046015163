/*
 * Reads, checks and writes ADTS headers: parsing goes through the media library's parser, while
 * the check and the writer work on the header's bit fields directly.
 */
#include "relay/AdtsHeader.h"

#include "media/AACAudio.h"
#include "netlib/IoBuffer.h"

namespace {

constexpr int kShortHeader = 7;
constexpr int kHeaderWithCrc = 9;
constexpr int kMaxSamplingIndex = 12;
constexpr int kMaxFrameLength = (1 << 13) - 1;

// The 13-bit frame length is the low 2 bits of byte 3, all of byte 4 and the top 3 bits of byte 5.
int frameLengthField(const uint8_t* bytes) {
    return ((bytes[3] & 0x03) << 11) | (bytes[4] << 3) | (bytes[5] >> 5);
}

// A set protection_absent bit means no CRC and 7 bytes; a clear bit adds the 2-byte CRC.
int headerLengthByProtection(const uint8_t* bytes) { return (bytes[1] & 0x01) != 0 ? kShortHeader : kHeaderWithCrc; }

}  // namespace

int parseAdtsHeader(const uint8_t* bytes, int length, std::vector<uint8_t>& audioConfig) {
    AACAudio parser;
    const int payload = parser.parseFrameHeader(bytes, length, AACAudio::kAdts);
    // Only the first taken header fills the configuration; later headers leave it as it is.
    if (payload > 0 && audioConfig.empty() && parser.builtConfiguration) {
        const IoBuffer& built = *parser.builtConfiguration;
        audioConfig.assign(built.array(), built.array() + built.limit());
    }
    return payload;
}

int adtsHeaderLength(const uint8_t* bytes, int length) {
    if (bytes == nullptr || length < kShortHeader) return 0;
    if (bytes[0] != 0xFF || (bytes[1] & 0xF0) != 0xF0) return 0;
    const int headerLength = headerLengthByProtection(bytes);
    // The frame length must equal `length` exactly, so a raw AAC frame that happens to begin with
    // the sync bits is still refused.
    if (length <= headerLength || frameLengthField(bytes) != length) return 0;
    return headerLength;
}

bool makeAdtsHeader(const std::vector<uint8_t>& audioConfig, int payloadLength, std::array<uint8_t, 7>& header) {
    if (audioConfig.size() < 2 || payloadLength < 0) return false;
    // For configuration 0x12 0x10 this gives object type 2, sampling index 4 and 2 channels; with
    // a 100-byte payload the frame length is 107, and bytes 2 to 5 come out 0x50, 0x80, 0x0D,
    // 0x7F.
    const int objectType = audioConfig[0] >> 3;
    const int samplingIndex = ((audioConfig[0] & 0x07) << 1) | (audioConfig[1] >> 7);
    const int channels = (audioConfig[1] >> 3) & 0x0F;
    const int frameLength = payloadLength + kShortHeader;
    if (objectType < 1 || objectType > 4 || samplingIndex > kMaxSamplingIndex || channels > 7 ||
        frameLength > kMaxFrameLength) {
        return false;
    }
    const int profile = objectType - 1;
    header[0] = 0xFF;
    header[1] = 0xF1;  // MPEG-4, layer 0, no CRC
    header[2] = static_cast<uint8_t>((profile << 6) | (samplingIndex << 2) | (channels >> 2));
    header[3] = static_cast<uint8_t>(((channels & 0x03) << 6) | (frameLength >> 11));
    header[4] = static_cast<uint8_t>((frameLength >> 3) & 0xFF);
    header[5] = static_cast<uint8_t>(((frameLength & 0x07) << 5) | 0x1F);  // buffer fullness 0x7FF: variable
    header[6] = 0xFC;                                                      // one raw data block
    return true;
}
