#pragma once

#include "media/CustomSerializable.h"

#include <cstdint>
#include <memory>
#include <string>

class Tag;

// Small FLV pieces for the file tests, as the bytes a file holds.
namespace flvbytes {

// "FLV", version 1, flags 5, header size 9, the first previous-tag size 0.
std::string fileHeader();
// Tag header (type, u24 size, u24 time, time bits 24-31, stream id 0), body, trailing u32 size.
std::string tag(int type, uint32_t timestamp, const std::string& body);
// Video body: frame-type/codec byte (0x17 key, 0x27 inter), AVC packet type, composition time, payload.
std::string avcBody(bool key, int packetType, const std::string& payload);
// Audio body: 0xAF (AAC, 44 kHz, 16 bit, stereo), AAC packet type, payload.
std::string aacBody(int packetType, const std::string& payload);
// A script-data body: the AMF0 string "onMetaData", then the map as an ECMA array.
std::string onMetaData(const PropertyMap& map);

// A new tag owning a copy of the body.
std::unique_ptr<Tag> makeTag(int type, int timestamp, const std::string& body);
// The body of a tag as bytes, from its read position.
std::string bodyOf(const Tag& tag);
// The properties of an onMetaData body (name string, then ECMA array); empty when it is none.
PropertyMap readOnMetaData(const std::string& body);
// A number property of the map, or NaN when missing or not a number.
double numberIn(const PropertyMap& map, const std::string& name);

}  // namespace flvbytes
