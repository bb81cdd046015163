#pragma once

#include <cstdint>

class IoBuffer;

// Reading the RTMP chunk header in place (without moving a buffer's position, so that a header split
// across reads can wait for the rest), over the byte-order and basic-header helpers of ServerUtil.
namespace chunkformat {

constexpr uint32_t kExtendedMarker = 0xFFFFFF;  // 24-bit time field value meaning "4-byte field follows"

// Reads bytes one at a time through the get() that ServerUtil's readers use.
struct ByteCursor {
    const uint8_t* at;
    int get() { return *at++; }
};

// The longest chunk header: a 3-byte basic header, the 11 bytes of format 0, the extended time.
constexpr int kMaxChunkHeader = 18;

// A chunk header written in place through the put() that ServerUtil's writers use: a header costs no
// buffer's checks byte by byte, on the path that writes one for every player of every live message.
struct HeaderBytes {
    uint8_t bytes[kMaxChunkHeader];
    int length = 0;
    void put(int byte) { bytes[length++] = static_cast<uint8_t>(byte); }
    void putInt(int value) {
        put(value >> 24);
        put(value >> 16);
        put(value >> 8);
        put(value);
    }
};

// Message header bytes after the basic header, without the extended time, by format 0 to 3.
int messageHeaderLength(int format);
// Length of a basic header from its first byte (1, 2 or 3).
int basicHeaderLength(uint8_t firstByte);
// Channel id and format of a complete basic header of basicHeaderLength(bytes[0]) bytes.
int channelIdOf(const uint8_t* bytes);
int formatOf(const uint8_t* bytes);
int basicHeaderLengthForChannel(int channelId);

uint32_t readU24(const uint8_t* bytes);
uint32_t readU32(const uint8_t* bytes);
uint32_t readU32LittleEndian(const uint8_t* bytes);

// Start of the buffer's storage as bytes.
const uint8_t* bytesOf(const IoBuffer* buffer);

}  // namespace chunkformat
