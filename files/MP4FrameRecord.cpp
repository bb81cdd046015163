#include "files/MP4FrameRecord.h"

#include "common/LittleEndian.h"

#include <climits>
#include <cmath>
#include <cstring>

void MP4FrameRecord::encode(uint8_t* target) const {
    std::memset(target, 0, kBytes);
    target[0] = tagType;
    putLittleEndian(target + 8, offset, 8);
    putLittleEndian(target + 16, static_cast<uint32_t>(size), 4);
    putLittleEndianDouble(target + 24, time);
    target[32] = key ? 1 : 0;
}

MP4FrameRecord MP4FrameRecord::decode(const uint8_t* source) {
    MP4FrameRecord record;
    record.tagType = source[0];
    record.offset = getLittleEndian(source + 8, 8);
    record.size = static_cast<int32_t>(static_cast<uint32_t>(getLittleEndian(source + 16, 4)));
    record.time = getLittleEndianDouble(source + 24);
    record.key = source[32] != 0;
    return record;
}

int secondsToTagMs(double seconds) {
    double ms = seconds * 1000 + 0.5;
    if (std::isnan(ms)) return 0;
    if (ms >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (ms <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(ms);
}
