// The RTMP chunk basic-header arithmetic, timestamp arithmetic and the AAC sampling-rate table.
#include "common/ServerUtil.h"

// `header` packs the basic-header bytes with the first byte highest; for three bytes, a low byte
// of 0x01 and a middle byte of 0x02 give 1 * 256 + 2 + 64 = 322.
int ServerUtil::decodeChannelId(int header, int byteCount) {
    switch (byteCount) {
        case 1: return header & 0x3F;
        case 2: return (header & 0xFF) + 64;
        default: return (header & 0xFF) * 256 + ((header >> 8) & 0xFF) + 64;
    }
}

// The format is the top two bits of the first byte, so its position moves up eight bits for each
// extra byte.
int ServerUtil::decodeHeaderSize(int header, int byteCount) {
    switch (byteCount) {
        case 1: return (header >> 6) & 0x3;
        case 2: return (header >> 14) & 0x3;
        default: return (header >> 22) & 0x3;
    }
}

// Whole chunk header length, basic byte included, for formats 0 to 3; only the low byte of
// `format` counts, and any other value gives -1.
int ServerUtil::getHeaderLength(int format) {
    switch (format & 0xFF) {
        case 0: return 12;
        case 1: return 8;
        case 2: return 4;
        case 3: return 1;
        default: return -1;
    }
}

int ServerUtil::compareTimestamps(int a, int b) {
    int difference = diffTimestamps(a, b);
    return difference < 0 ? -1 : (difference > 0 ? 1 : 0);
}

// Subtracting as unsigned wraps modulo 2^32, so a timestamp that rolled over still counts as
// later: a = 5, b = -5 gives 10.
int ServerUtil::diffTimestamps(int a, int b) {
    return static_cast<int>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

int ServerUtil::aacSampleRate(int samplingFrequencyIndex) {
    static const int rates[] = {44100, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000};
    // Indexes outside 1 to 9 give 44100; index 3 gives 48000.
    if (samplingFrequencyIndex < 1 || samplingFrequencyIndex > 9) return 44100;
    return rates[samplingFrequencyIndex];
}
