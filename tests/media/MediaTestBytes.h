/*
 * Builds and inspects the byte buffers that the media tests pass to decoders and compare against
 * serializer output. bufferOf turns a byte vector into an IoBuffer, and bytesOf reads everything
 * up to the limit back out. The AMF0 helpers produce small encoded pieces, and join concatenates
 * them in order so a test can write down a whole expected object.
 */
#pragma once

#include "netlib/IoBuffer.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Byte helpers shared by the media tests.
namespace mediatest {

using Bytes = std::vector<uint8_t>;

inline std::unique_ptr<IoBuffer> bufferOf(const Bytes& bytes) {
    auto buffer = std::make_unique<IoBuffer>(static_cast<int>(bytes.size()));
    // An empty vector skips putBytes, so an empty body reaches a decoder as a buffer with nothing
    // written.
    if (!bytes.empty()) buffer->putBytes(bytes.data(), static_cast<int>(bytes.size()));
    return buffer;
}

// The buffer's bytes from index 0 to its limit.
inline Bytes bytesOf(IoBuffer& buffer) {
    const uint8_t* start = reinterpret_cast<const uint8_t*>(buffer.array());
    return Bytes(start, start + buffer.limit());
}

inline Bytes text(const std::string& value) {
    return Bytes(value.begin(), value.end());
}

inline Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// AMF0 pieces for building bodies by hand.
inline Bytes name(const std::string& value) {
    // The length comes first as two bytes, most significant first, and the text follows. For
    // example, "level" becomes 00 05 and then its five characters.
    return join({{static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())}, text(value)});
}
// The 0x02 string marker precedes the length-prefixed text.
inline Bytes amfString(const std::string& value) {
    return join({{0x02}, name(value)});
}
inline Bytes amfNumber(double value) {
    uint64_t bits;
    static_assert(sizeof bits == sizeof value, "double is 8 bytes");
    std::memcpy(&bits, &value, sizeof bits);
    Bytes out{0x00};
    // After the 0x00 number marker come the eight bytes of the IEEE double, most significant byte
    // first. For example, 1.0 becomes 00 3F F0 00 00 00 00 00 00.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(bits >> shift));
    return out;
}
inline Bytes amfBoolean(bool value) {
    return {0x01, static_cast<uint8_t>(value ? 1 : 0)};
}
// An empty name (00 00) followed by the 0x09 marker closes an AMF0 object.
inline const Bytes kObjectEnd{0x00, 0x00, 0x09};

std::string fixturePath(const std::string& file);
Bytes readFixture(const std::string& file);

}  // namespace mediatest
