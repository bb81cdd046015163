#pragma once

#include <cstdint>

// Byte source for the handshake's filler bytes, over the C library generator. Constructing one reseeds
// the process-wide generator with the current time in seconds; the filler is not a secret, it only has
// to differ between connections. Values keep the 15-bit range the handshake was designed around
// (glibc's rand() is wider), so filler bytes stay between 0 and 128.
class Random {
public:
    Random();
    virtual ~Random() = default;

    // Each byte becomes a 15-bit random value / 255.
    void fill(uint8_t* bytes, int length);
    // 0 to 32767.
    int nextInt();
};
