#pragma once

#include "media/AmfMarker.h"
#include "media/CustomSerializable.h"

#include <string>

class IoBuffer;

// Writes AMF0 values at the end of a buffer that the caller owns (not owned here). Writing cannot
// fail: the buffer grows.
class Output {
public:
    explicit Output(IoBuffer* buffer) : buffer_(buffer) {}
    virtual ~Output() = default;

    // Marker 2 with a u16 length, or marker 12 with a u32 length when the text is longer than 0xFFFE.
    void WriteString(const std::string& text);
    // Marker 0 and the value as a big-endian double.
    void WriteNumber(int value);
    // A property name: u16 length and the bytes, no marker.
    void WritePropertyName(const std::string& name);
    // An ECMA array with count 0 (readers go by the end marker). The entry "length" is left out, and so
    // is an entry whose value is not a string, number, boolean or key-frame table.
    void WriteMap(const PropertyMap& map);
    // The end of an object or ECMA array: 00 00 09.
    void WriteObjectEnd();

    IoBuffer* GetBuffer() const { return buffer_; }

private:
    IoBuffer* buffer_;
};
