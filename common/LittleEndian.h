#pragma once

#include <cstdint>
#include <cstring>

// Little-endian integers and doubles in byte arrays, for the side files whose published layouts store
// their numbers least significant byte first. The caller provides room for the bytes.

inline void putLittleEndian(uint8_t* target, uint64_t value, int byteCount) {
    for (int i = 0; i < byteCount; ++i) target[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint64_t getLittleEndian(const uint8_t* source, int byteCount) {
    uint64_t value = 0;
    for (int i = byteCount - 1; i >= 0; --i) value = (value << 8) | source[i];
    return value;
}

// An IEEE 754 double as its 8 bytes, least significant first.
inline void putLittleEndianDouble(uint8_t* target, double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    putLittleEndian(target, bits, 8);
}

inline double getLittleEndianDouble(const uint8_t* source) {
    uint64_t bits = getLittleEndian(source, 8);
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
