/*
 * Serialises frame-index records to the 40-byte side-file layout and back, and turns decode times
 * into millisecond tag stamps.
 */
#include "files/MP4FrameRecord.h"

#include "files/SideFileBytes.h"

#include <climits>
#include <cmath>
#include <cstring>

// The time goes out as its raw bit pattern, so decode restores the exact double.
void MP4FrameRecord::encode(LittleEndianWriter& out) const {
    uint64_t timeBits = 0;
    std::memcpy(&timeBits, &time, sizeof timeBits);
    out.putU8(tagType);
    for (int i = 0; i < 7; ++i) out.putU8(0);
    out.putU64(offset);
    out.putU32(static_cast<uint32_t>(size));
    out.putU32(0);
    out.putU64(timeBits);
    out.putU8(key ? 1 : 0);
    for (int i = 0; i < 7; ++i) out.putU8(0);
}

// Needs 40 readable bytes; the padding bytes are skipped.
MP4FrameRecord MP4FrameRecord::decode(const uint8_t* source) {
    MP4FrameRecord record;
    record.tagType = source[0];
    record.offset = littleEndianValue(source + 8, 8);
    record.size = static_cast<int32_t>(static_cast<uint32_t>(littleEndianValue(source + 16, 4)));
    uint64_t timeBits = littleEndianValue(source + 24, 8);
    std::memcpy(&record.time, &timeBits, sizeof timeBits);
    record.key = source[32] != 0;
    return record;
}

// 1.2345 s gives 1234.5 + 0.5 = 1235.0, truncated to 1235; the range checks come before the cast,
// which is undefined for a double outside int.
int secondsToTagMs(double seconds) {
    double ms = seconds * 1000 + 0.5;
    if (std::isnan(ms)) return 0;
    if (ms >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (ms <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(ms);
}
