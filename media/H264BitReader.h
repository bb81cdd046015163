#pragma once

#include <cstdint>

// A most-significant-bit-first read cursor over an RBSP (a NAL unit payload with its emulation
// prevention bytes removed). It never reads past its end: bits asked for there read as 0, so a
// truncated parameter set parses to zeros instead of reading foreign memory.
class H264BitReader {
public:
    H264BitReader(const uint8_t* data, int length);

    // count from 1 to 32; at the end of the data the bits read so far are returned.
    uint32_t readBits(int count);
    uint32_t readBit();
    void skipBits(int count);
    // Unsigned and signed Exp-Golomb codes.
    uint32_t readUe();
    int32_t readSe();
    bool atEnd() const { return current_ >= end_; }

private:
    const uint8_t* current_;
    const uint8_t* end_;
    int bitsLeft_;  // unread bits of *current_, 8 to 1
};

// Copies `length` bytes from src to dst, dropping the 03 of every 00 00 03 that starts at least three
// bytes before the end; returns the number of bytes written (at most length).
int removeEmulationPrevention(uint8_t* dst, const uint8_t* src, int length);
