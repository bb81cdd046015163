#pragma once

#include <cstdint>

class LittleEndianWriter;

// One sample of the frame index, as the "f.meta" side file stores it in 40 bytes, little-endian:
//   0 tag type (1: 8 audio, 9 video), 1 padding (7), 8 file offset (u64), 16 size (i32), 20 padding (4),
//   24 decode time in seconds (IEEE 754 double), 32 key flag (1), 33 padding (7).
// Padding is written as zeros and ignored on reading.
struct MP4FrameRecord {
    static constexpr int kBytes = 40;

    uint8_t tagType = 0;
    uint64_t offset = 0;
    int32_t size = 0;
    double time = 0;
    bool key = false;

    // Appends the 40 bytes.
    void encode(LittleEndianWriter& out) const;
    static MP4FrameRecord decode(const uint8_t* source);
};

// A decode time in seconds as a tag's millisecond time stamp, rounded; saturated at the int range (a
// time from a damaged file can be anything), NaN gives 0.
int secondsToTagMs(double seconds);
