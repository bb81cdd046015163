#pragma once

#include <cstdint>

// Measures AMF0 values in place, so that a body can be passed on byte for byte without decoding it
// into value objects (which would turn numbers into integers and drop nested values). Nesting deeper
// than kMaxDepth counts as malformed.
namespace amf0skip {

constexpr int kMaxDepth = 32;

// Length of the value (type marker included) at bytes, or -1 when it is malformed or runs past available.
int valueLength(const uint8_t* bytes, int available, int depth = 0);
// Length of a property list up to and including its 00 00 09 end marker, or -1.
int propertiesLength(const uint8_t* bytes, int available, int depth = 0);

}  // namespace amf0skip
