/*
 * Reads chunk-header fields straight from a byte pointer, without moving a buffer. The integer
 * readers wrap the pointer in a ByteCursor so that ServerUtil's readers consume it. The
 * basic-header helpers first pack 1 to 3 bytes into one integer for ServerUtil to decode. Callers
 * must already hold the bytes being read.
 */
#include "rtmp/ChunkFormat.h"

#include "common/ServerUtil.h"
#include "netlib/IoBuffer.h"

namespace chunkformat {

namespace {

// The basic header as a big-endian integer of its own length, the form ServerUtil decodes.
int basicHeaderValue(const uint8_t* bytes, int length) {
    int value = 0;
    // Bytes 41 05 with length 2 give 0x4105.
    for (int i = 0; i < length; ++i) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

int messageHeaderLength(int format) {
    // Masking keeps the format within 0 to 3; the result is one less than ServerUtil's length for
    // that format.
    return ServerUtil::getHeaderLength(format & 3) - 1;
}

int basicHeaderLength(uint8_t firstByte) {
    // The low six bits hold the chunk stream id, except that 0 and 1 say one or two id bytes
    // follow.
    switch (firstByte & 0x3F) {
        case 0: return 2;
        case 1: return 3;
        default: return 1;
    }
}

int channelIdOf(const uint8_t* bytes) {
    int length = basicHeaderLength(bytes[0]);
    return ServerUtil::decodeChannelId(basicHeaderValue(bytes, length), length);
}

int formatOf(const uint8_t* bytes) {
    int length = basicHeaderLength(bytes[0]);
    return ServerUtil::decodeHeaderSize(basicHeaderValue(bytes, length), length);
}

int basicHeaderLengthForChannel(int channelId) {
    // The 2-byte form carries ids 64 to 64 + 255 = 319; from 320 on, 3 bytes are needed.
    if (channelId < 64) return 1;
    if (channelId < 320) return 2;
    return 3;
}

uint32_t readU24(const uint8_t* bytes) {
    ByteCursor cursor{bytes};
    return static_cast<uint32_t>(ServerUtil::readMediumInt(&cursor));
}

uint32_t readU32(const uint8_t* bytes) {
    ByteCursor cursor{bytes};
    return static_cast<uint32_t>(ServerUtil::readInt(&cursor));
}

uint32_t readU32LittleEndian(const uint8_t* bytes) {
    ByteCursor cursor{bytes};
    return static_cast<uint32_t>(ServerUtil::readReverseInt(&cursor));
}

const uint8_t* bytesOf(const IoBuffer* buffer) {
    return reinterpret_cast<const uint8_t*>(const_cast<IoBuffer*>(buffer)->array());
}

}  // namespace chunkformat
