#pragma once

#include "media/AmfMarker.h"
#include "media/CustomSerializable.h"

#include <string>

class IoBuffer;

// Reads AMF0 values from a buffer that the caller owns (not owned here), starting at its position and
// advancing it. No operation reads past the buffer's limit or throws: a short or malformed body makes
// the operation fail (false, or 0 for ReadNumber) and the caller drops the message.
//
// Property lists keep strings, numbers and booleans. A nested ECMA array, object, strict array and the
// other markers a client may put in a list (dates, null, undefined, references, long strings, XML,
// typed objects) are stepped over whole; nesting deeper than kMaxNesting levels fails.
class Input {
public:
    static constexpr int kMaxNesting = 32;

    explicit Input(IoBuffer* buffer) : buffer_(buffer) {}
    virtual ~Input() = default;

    // The next type marker, also kept as the current type; -1 when no byte remains.
    int ReadDataType();
    // A string of the form the current type names (2: u16 length, 12: u32 length); for any other
    // current type nothing is read and the text is left as it was. On failure the position is at most
    // after the length field.
    [[nodiscard]] bool ReadString(std::string& text);
    // A number truncated toward zero and saturated at the int range; 0 when fewer than 8 bytes remain.
    int ReadNumber();
    // A number as it is; fails when fewer than 8 bytes remain.
    [[nodiscard]] bool ReadDouble(double& number);
    // True only for the byte 1; false when no byte remains.
    bool ReadBoolean();
    // A property name: u16 length and the bytes, no marker.
    [[nodiscard]] bool ReadPropertyName(std::string& name);
    // False when the next three bytes are the end marker 00 00 09; the position does not move.
    bool HasMoreProperties();
    // Steps over the end marker (never past the limit).
    void SkipEndObject();
    // An ECMA array after its marker: the u32 count (ignored), then the properties.
    [[nodiscard]] bool ReadMixedArray(PropertyMap& map);
    // Properties up to and including the end marker. A name given twice keeps its first value.
    [[nodiscard]] bool ReadProperties(PropertyMap& map);

private:
    bool readPropertyValue(int type, std::unique_ptr<CustomSerializable>& value);
    bool skipValue(int type);
    bool skipProperties();
    bool skipBytes(int64_t count);
    bool enterNested();

    IoBuffer* buffer_;
    int currentType_ = -1;
    int depth_ = 0;  // nested lists and values currently being read
};
