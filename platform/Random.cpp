#include "platform/Random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace platform {

bool fillRandomBytes(void* target, size_t length) {
    auto* bytes = static_cast<unsigned char*>(target);
    size_t filled = 0;
    while (filled < length) {
        ssize_t got = getrandom(bytes + filled, length - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    return true;
}

namespace {

char* putHex(char* out, unsigned value, int digits, const char* alphabet) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *out++ = alphabet[(value >> shift) & 0xF];
    return out;
}

}  // namespace

bool writeGuidText(char* target) {
    unsigned char bytes[16];
    target[0] = '\0';
    if (!fillRandomBytes(bytes, sizeof(bytes))) return false;
    // A random (version 4) GUID as RFC 4122 lays it out, so that whoever reads the id takes it for one: the
    // version in the top four bits of the third field, the variant 10 in the top bits of the fourth
    // field's first byte.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);

    static const char upper[] = "0123456789ABCDEF";
    static const char lower[] = "0123456789abcdef";
    uint32_t first = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    unsigned second = (unsigned{bytes[4]} << 8) | bytes[5];
    unsigned third = (unsigned{bytes[6]} << 8) | bytes[7];

    // The text form "%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X".
    char* out = putHex(target, first, 8, upper);
    *out++ = '-';
    out = putHex(out, second, 4, upper);
    *out++ = '-';
    out = putHex(out, third, 4, lower);
    *out++ = '-';
    out = putHex(out, bytes[8], 2, upper);
    out = putHex(out, bytes[9], 2, upper);
    *out++ = '-';
    for (int i = 10; i < 16; ++i) out = putHex(out, bytes[i], 2, upper);
    *out = '\0';
    return true;
}

}  // namespace platform
