/*
 * Implements the bit cursor. readBit alone consumes bits and moves the byte pointer, and readBits,
 * skipBits and the Exp-Golomb decoders are built on it, so each of them stops at the end of the
 * data. removeEmulationPrevention stands apart and prepares the bytes such a reader is given.
 */
#include "media/H264BitReader.h"

H264BitReader::H264BitReader(const uint8_t* data, int length)
    : current_(data), end_(data + (length > 0 ? length : 0)), bitsLeft_(8) {}

uint32_t H264BitReader::readBit() {
    if (current_ >= end_) return 0;
    --bitsLeft_;
    uint32_t bit = (*current_ >> bitsLeft_) & 1u;
    if (bitsLeft_ == 0) {
        ++current_;
        bitsLeft_ = 8;
    }
    return bit;
}

uint32_t H264BitReader::readBits(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count && i < 32; ++i) {
        if (current_ >= end_) break;
        value = (value << 1) | readBit();
    }
    return value;
}

void H264BitReader::skipBits(int count) {
    for (int i = 0; i < count && current_ < end_; ++i) readBit();
}

uint32_t H264BitReader::readUe() {
    int zeros = 0;
    while (zeros < 32 && current_ < end_ && readBit() == 0) ++zeros;
    // Done in 64 bits: a 32-zero prefix would overflow 2^count - 1 in 32.
    uint64_t value = (uint64_t(1) << zeros) - 1 + (zeros > 0 ? readBits(zeros) : 0);
    return static_cast<uint32_t>(value);
}

int32_t H264BitReader::readSe() {
    uint32_t code = readUe();
    // Codes 1, 2, 3 and 4 map to 1, -1, 2 and -2. Adding 1 in 64 bits keeps code 0xFFFFFFFF from
    // wrapping to 0.
    if (code & 1u) return static_cast<int32_t>((uint64_t(code) + 1) / 2);
    return -static_cast<int32_t>(code / 2);
}

int removeEmulationPrevention(uint8_t* dst, const uint8_t* src, int length) {
    int written = 0;
    int i = 0;
    while (i < length) {
        if (i + 2 < length && src[i] == 0 && src[i + 1] == 0 && src[i + 2] == 3) {
            dst[written++] = 0;
            dst[written++] = 0;
            i += 3;
            continue;
        }
        dst[written++] = src[i++];
    }
    return written;
}
