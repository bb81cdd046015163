#pragma once

#include <cstdint>

// The 9-byte header that the delayed-live buffer files and the time-shift files put before each media
// record: kind (1 byte), time (u32, little-endian), payload length n (u32, little-endian); the n payload
// bytes follow. The integers are little-endian whatever the machine's own order.
struct MediaRecordHeader {
    static constexpr int kBytes = 9;

    uint8_t kind = 0;
    uint32_t time = 0;
    uint32_t length = 0;
};

inline void putLittleEndian32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t getLittleEndian32(const uint8_t* in) {
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

inline void encodeMediaRecordHeader(const MediaRecordHeader& header, uint8_t* out) {
    out[0] = header.kind;
    putLittleEndian32(out + 1, header.time);
    putLittleEndian32(out + 5, header.length);
}

inline MediaRecordHeader decodeMediaRecordHeader(const uint8_t* in) {
    MediaRecordHeader header;
    header.kind = in[0];
    header.time = getLittleEndian32(in + 1);
    header.length = getLittleEndian32(in + 5);
    return header;
}
