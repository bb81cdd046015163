/*
 * Computes MD5 incrementally. init sets the chaining state and a zero bit count. update gathers
 * input into 64-byte blocks and runs transform on each full one. finalize appends the padding and
 * the length, writes the digest and wipes the rest, so a context needs init again before reuse.
 * The bit count in count_ decides both where new bytes land in buffer_ and how much padding
 * finalize adds. md5Raw runs init, update and finalize once over a C string.
 */
#include "common/Md5.h"

#include <cstring>

namespace {

// `bits` comes from kShifts, which holds 4 to 23 only, so neither shift is by 32.
uint32_t rotateLeft(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

// Least significant byte first: 0x01020304 is written as 04 03 02 01.
void encodeLittleEndian(unsigned char* out, const uint32_t* words, int count) {
    for (int i = 0; i < count; ++i) {
        for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<unsigned char>(words[i] >> (8 * b));
    }
}

// The per-step shift amounts and the sine-derived constants of RFC 1321.
const int kShifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                         5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                         4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                         6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
const uint32_t kConstants[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

}  // namespace

void Md5Context::init() {
    state_[0] = 0x67452301;
    state_[1] = 0xefcdab89;
    state_[2] = 0x98badcfe;
    state_[3] = 0x10325476;
    count_[0] = count_[1] = 0;
}

void Md5Context::update(const char* data, unsigned length) {
    const auto* input = reinterpret_cast<const unsigned char*>(data);
    // The bytes already buffered are the byte count modulo 64. Example: after 70 bytes count_[0]
    // is 560, so the offset is 6.
    unsigned offset = (count_[0] >> 3) & 0x3F;
    uint32_t addedBits = static_cast<uint32_t>(length) << 3;
    count_[0] += addedBits;
    // A wrapped low word is smaller than what was added; that carry goes to the high word.
    if (count_[0] < addedBits) ++count_[1];
    // The top three bits of the length are lost when `length << 3` is taken, so they are added to
    // the high word here.
    count_[1] += static_cast<uint32_t>(length) >> 29;

    unsigned room = 64 - offset;
    unsigned i = 0;
    // Example: offset 6, length 130 gives room 58. The first 58 bytes complete the buffer, bytes
    // 58 to 121 are one more block, and the last 8 bytes wait at the buffer's start.
    if (length >= room) {
        std::memcpy(buffer_ + offset, input, room);
        transform(buffer_);
        for (i = room; i + 63 < length; i += 64) transform(input + i);
        offset = 0;
    }
    if (length > i) std::memcpy(buffer_ + offset, input + i, length - i);
}

void Md5Context::finalize() {
    unsigned char bits[8];
    // The length is captured before padding, since the two update calls below raise the count.
    encodeLittleEndian(bits, count_, 2);
    unsigned offset = (count_[0] >> 3) & 0x3F;
    // Pads to 56 modulo 64, leaving 8 bytes for the length; at least one byte is always added.
    // Example: offset 60 takes 60 bytes, 120 in all, for an extra block.
    unsigned padLength = offset < 56 ? 56 - offset : 120 - offset;
    static const unsigned char padding[64] = {0x80};
    update(reinterpret_cast<const char*>(padding), padLength);
    update(reinterpret_cast<const char*>(bits), 8);
    encodeLittleEndian(digest_, state_, 4);
    std::memset(state_, 0, sizeof(state_));
    std::memset(count_, 0, sizeof(count_));
    std::memset(buffer_, 0, sizeof(buffer_));
}

void Md5Context::transform(const unsigned char* block) {
    uint32_t words[16];
    for (int i = 0; i < 16; ++i) {
        words[i] = uint32_t{block[i * 4]} | (uint32_t{block[i * 4 + 1]} << 8) | (uint32_t{block[i * 4 + 2]} << 16) |
                   (uint32_t{block[i * 4 + 3]} << 24);
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int step = 0; step < 64; ++step) {
        uint32_t mixed;
        int word;
        // Four rounds of 16 steps, each with its own mixing function and word order. Example: step
        // 17 uses word (85 + 1) % 16 = 6.
        switch (step / 16) {
            case 0: mixed = (b & c) | (~b & d); word = step; break;
            case 1: mixed = (d & b) | (~d & c); word = (5 * step + 1) % 16; break;
            case 2: mixed = b ^ c ^ d; word = (3 * step + 5) % 16; break;
            default: mixed = c ^ (b | ~d); word = (7 * step) % 16; break;
        }
        uint32_t next = b + rotateLeft(a + mixed + kConstants[step] + words[word], kShifts[step]);
        // The four registers rotate by one place each step, with b taking the new value.
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

unsigned char* md5Raw(const char* text) {
    Md5Context context;
    context.init();
    // A null text hashes like an empty one.
    if (text != nullptr) context.update(text, static_cast<unsigned>(std::strlen(text)));
    context.finalize();
    auto* digest = new unsigned char[16];
    std::memcpy(digest, context.digest(), 16);
    return digest;
}
