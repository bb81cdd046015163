#pragma once

#include <cstdint>

// Byte source for the handshake's filler bytes, over a generator of the calling thread's own (no lock
// shared with other threads); the filler is not a secret, it only has to differ between connections.
// Values keep the 15-bit range the handshake was designed around, so filler bytes stay between 0 and 128.
class Random {
public:
    Random() = default;
    virtual ~Random() = default;

    // Each byte becomes a 15-bit random value / 255.
    void fill(uint8_t* bytes, int length);
    // 0 to 32767.
    int nextInt();
};
