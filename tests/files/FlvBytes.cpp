/*
 * Builds the raw bytes of FLV pieces for the file tests and turns media objects back into bytes or
 * values. The builders (fileHeader, tag, avcBody, aacBody) only join strings, and `tag` frames
 * whatever body it is given with big-endian size and time fields. onMetaData and readOnMetaData go
 * through an IoBuffer with the AMF Output and Input classes, so a map written by one can be
 * checked with the other. makeTag and bodyOf move bytes into and out of a Tag, and numberIn reads
 * one numeric property from a parsed map.
 */
#include "tests/files/FlvBytes.h"

#include "media/AmfInput.h"
#include "media/AmfOutput.h"
#include "media/IntegerObject.h"
#include "media/Tag.h"
#include "netlib/IoBuffer.h"

#include <cmath>
#include <cstring>

namespace flvbytes {

namespace {

// Writes the low `bytes` bytes of value, most significant first, and drops any higher bytes; for
// example value 0x0102 with bytes 3 gives 00 01 02.
void putBigEndian(std::string& out, uint32_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

}  // namespace

std::string fileHeader() { return std::string("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13); }

std::string tag(int type, uint32_t timestamp, const std::string& body) {
    std::string out;
    out.push_back(static_cast<char>(type));
    putBigEndian(out, static_cast<uint32_t>(body.size()), 3);
    // The timestamp is split in two: 0x01000005 gives 00 00 05 in the three-byte field, then 01 in
    // the extension byte on the next line.
    putBigEndian(out, timestamp & 0xFFFFFF, 3);
    out.push_back(static_cast<char>(timestamp >> 24));
    putBigEndian(out, 0, 3);
    out += body;
    // The trailing size counts the 11-byte tag header as well as the body, so a 5-byte body ends
    // with 00 00 00 10 (16).
    putBigEndian(out, static_cast<uint32_t>(body.size() + 11), 4);
    return out;
}

std::string avcBody(bool key, int packetType, const std::string& payload) {
    std::string out;
    out.push_back(static_cast<char>(key ? 0x17 : 0x27));
    out.push_back(static_cast<char>(packetType));
    // The three bytes after the packet type are a composition time of zero.
    out.append(3, '\0');
    return out + payload;
}

std::string aacBody(int packetType, const std::string& payload) {
    std::string out("\xAF");
    out.push_back(static_cast<char>(packetType));
    return out + payload;
}

std::string onMetaData(const PropertyMap& map) {
    IoBuffer buffer;
    Output output(&buffer);
    output.WriteString("onMetaData");
    output.WriteMap(map);
    // The result is the bytes from the start of the buffer's array up to limit(), which holds both
    // the name string and the map.
    return std::string(reinterpret_cast<const char*>(buffer.array()), static_cast<size_t>(buffer.limit()));
}

std::unique_ptr<Tag> makeTag(int type, int timestamp, const std::string& body) {
    auto* buffer = new IoBuffer(static_cast<int>(body.size()));
    buffer->putBytes(body.data(), static_cast<int>(body.size()));
    return std::make_unique<Tag>(static_cast<uint8_t>(type), timestamp, static_cast<int>(body.size()), buffer, 0);
}

std::string bodyOf(const Tag& tag) {
    const IoBuffer* body = tag.getBody();
    // A tag without a body gives an empty string rather than failing.
    if (body == nullptr) return "";
    // Only the bytes from the current position to the limit are taken, so a body that has already
    // been partly read returns just the rest.
    return std::string(reinterpret_cast<const char*>(body->array()) + body->position(),
                       static_cast<size_t>(body->remaining()));
}

PropertyMap readOnMetaData(const std::string& body) {
    IoBuffer buffer;
    buffer.putBytes(body.data(), static_cast<int>(body.size()));
    Input input(&buffer);
    PropertyMap map;
    std::string name;
    // A first value that is not the string "onMetaData" returns an empty map without reading any
    // further.
    if (input.ReadDataType() != AmfMarker::String || !input.ReadString(name) || name != "onMetaData") return map;
    // If the ECMA array read fails, the entries read so far are cleared, so the caller gets either
    // the whole map or an empty one.
    if (input.ReadDataType() != AmfMarker::EcmaArray || !input.ReadMixedArray(map)) map.clear();
    return map;
}

double numberIn(const PropertyMap& map, const std::string& name) {
    auto found = map.find(name);
    // The value is matched by its class name, so a missing key and a value of any other class both
    // give NaN.
    if (found == map.end() || std::strcmp(found->second->getClassName(), "IntegerObject") != 0) return NAN;
    return static_cast<const IntegerObject*>(found->second.get())->getNumber();
}

}  // namespace flvbytes
