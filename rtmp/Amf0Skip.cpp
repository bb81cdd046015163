/*
 * Measures AMF0 values by walking their markers and length prefixes without decoding them.
 * valueLength dispatches on the marker byte. For objects, ECMA arrays and typed objects it calls
 * propertiesLength, which calls valueLength again for each property value. Each helper returns -1
 * as soon as a length would pass `available`. Depth rises by one for each nesting level, and both
 * entry points check it against kMaxDepth.
 */
#include "rtmp/Amf0Skip.h"

namespace amf0skip {

namespace {

// Prefixes and counts are big-endian: bytes 01 02 give 258.
uint32_t u16(const uint8_t* bytes) {
    return (uint32_t(bytes[0]) << 8) | bytes[1];
}

uint32_t u32(const uint8_t* bytes) {
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

// A fixed-size value, or one whose length prefix of prefixBytes follows the marker.
int sized(int available, int fixed) {
    return available >= fixed ? fixed : -1;
}

int prefixed(const uint8_t* bytes, int available, int prefixBytes) {
    if (available < 1 + prefixBytes) return -1;
    // The sum is 64-bit so that a 4-byte prefix near 0xFFFFFFFF plus its 5 header bytes cannot
    // overflow. For example, the string 02 00 02 'a' 'b' measures 1 + 2 + 2 = 5.
    int64_t length = 1 + prefixBytes + (prefixBytes == 2 ? u16(bytes + 1) : u32(bytes + 1));
    return length <= available ? static_cast<int>(length) : -1;
}

int withProperties(int offset, const uint8_t* bytes, int available, int depth) {
    // The offset can pass the data, as with an ECMA array marker followed by only two count bytes:
    // offset 5, available 3, so the result is -1.
    if (offset > available) return -1;
    int length = propertiesLength(bytes + offset, available - offset, depth + 1);
    return length < 0 ? -1 : offset + length;
}

}  // namespace

int valueLength(const uint8_t* bytes, int available, int depth) {
    if (available < 1 || depth > kMaxDepth) return -1;
    switch (bytes[0]) {
        case 0: return sized(available, 9);    // number
        case 1: return sized(available, 2);    // boolean
        case 2: return prefixed(bytes, available, 2);  // string
        case 3: return withProperties(1, bytes, available, depth);  // object
        case 5:                                // null
        case 6: return 1;                      // undefined
        case 7: return sized(available, 3);    // reference
        case 8: return withProperties(5, bytes, available, depth);  // ECMA array: count, properties
        case 10: {                             // strict array: count, values
            // The count is read as given and is not checked. Each value takes at least one byte,
            // so a large count over short data ends at -1 once offset reaches available. A count
            // of 0 measures 5.
            if (available < 5) return -1;
            uint32_t count = u32(bytes + 1);
            int offset = 5;
            for (uint32_t i = 0; i < count; ++i) {
                int length = valueLength(bytes + offset, available - offset, depth + 1);
                if (length < 0) return -1;
                offset += length;
            }
            return offset;
        }
        // A number is 1 + 8 bytes, a reference 1 + 2, and a date 1 + 8 + 2.
        case 11: return sized(available, 11);  // date: double and time zone
        case 12:                               // long string
        case 15: return prefixed(bytes, available, 4);  // XML document
        case 16: {                             // typed object: class name, properties
            int nameLength = prefixed(bytes, available, 2);
            // nameLength already counts the marker and the 2-byte prefix, so the properties start
            // right after the class name.
            return nameLength < 0 ? -1 : withProperties(nameLength, bytes, available, depth);
        }
        default: return -1;
    }
}

int propertiesLength(const uint8_t* bytes, int available, int depth) {
    if (depth > kMaxDepth) return -1;
    int offset = 0;
    for (;;) {
        // Fewer than 3 bytes can hold neither the end marker nor a property, which needs a 2-byte
        // name length and at least a 1-byte value.
        if (available - offset < 3) return -1;
        const uint8_t* at = bytes + offset;
        // 00 00 09 is an empty name followed by marker 9, which valueLength rejects. So the end
        // can only be recognised here.
        if (at[0] == 0 && at[1] == 0 && at[2] == 9) return offset + 3;
        int nameLength = 2 + static_cast<int>(u16(at));
        if (available - offset < nameLength) return -1;
        offset += nameLength;
        // The depth is passed unchanged; the nesting level rises in withProperties and the
        // strict-array loop.
        int length = valueLength(bytes + offset, available - offset, depth);
        if (length < 0) return -1;
        offset += length;
    }
}

}  // namespace amf0skip
