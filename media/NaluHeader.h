#pragma once

#include <cstdint>

// The three fields of one H.264 NAL unit header byte, for the RTP packetisers.
class NaluHeader {
public:
    explicit NaluHeader(uint8_t header)
        : forbiddenZeroBit((header >> 7) & 1), nalRefIdc((header >> 5) & 3), nalUnitType(header & 0x1F) {}
    virtual ~NaluHeader() = default;

    int forbiddenZeroBit;
    int nalRefIdc;
    int nalUnitType;
};
