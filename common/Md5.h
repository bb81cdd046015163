#pragma once

#include <cstdint>

// MD5 of RFC 1321, for the challenge-response check of the RTMP connect command.
class Md5Context {
public:
    void init();
    void update(const char* data, unsigned length);
    // Pads, stores the digest, then wipes the state, the bit count and the block buffer.
    void finalize();
    // The RFC 1321 compression of one 64-byte block into the chaining state.
    void transform(const unsigned char* block);

    const unsigned char* digest() const { return digest_; }

private:
    uint32_t state_[4] = {};
    uint32_t count_[2] = {};  // bits absorbed, modulo 2^64, low word first
    unsigned char buffer_[64] = {};
    unsigned char digest_[16] = {};
};

// The 16-byte digest of the text's bytes before its terminator, in a new array the caller releases with
// delete[].
unsigned char* md5Raw(const char* text);
