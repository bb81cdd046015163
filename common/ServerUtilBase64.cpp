// Base64 of RFC 4648 with the standard alphabet.
#include "common/ServerUtil.h"

namespace {

// Indexed by a 6-bit value from 0 to 63, it gives that value's character.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of an alphabet character; any other character counts as 0.
int valueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
}

}  // namespace

std::string ServerUtil::base64Encode(const char* data, unsigned length) {
    // Null or empty input gives the empty text, with no padding.
    if (data == nullptr || length == 0) return "";
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::string text;
    // Every started 3-byte group takes 4 characters: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
    text.reserve((length + 2) / 3 * 4);
    unsigned i = 0;
    // Each whole 3-byte group of 24 bits becomes four 6-bit indexes, high bits first.
    for (; i + 3 <= length; i += 3) {
        text.push_back(kAlphabet[bytes[i] >> 2]);
        text.push_back(kAlphabet[((bytes[i] & 3) << 4) | (bytes[i + 1] >> 4)]);
        text.push_back(kAlphabet[((bytes[i + 1] & 15) << 2) | (bytes[i + 2] >> 6)]);
        text.push_back(kAlphabet[bytes[i + 2] & 63]);
    }
    // With one byte left, its 8 bits fill two characters, the low 4 bits zero, then "=="; "M"
    // (0x4D) gives 0x4D >> 2 = 19 ('T') and (0x4D & 3) << 4 = 16 ('Q'), so "TQ==".
    if (length - i == 1) {
        text.push_back(kAlphabet[bytes[i] >> 2]);
        text.push_back(kAlphabet[(bytes[i] & 3) << 4]);
        text += "==";
    } else if (length - i == 2) {
        text.push_back(kAlphabet[bytes[i] >> 2]);
        text.push_back(kAlphabet[((bytes[i] & 3) << 4) | (bytes[i + 1] >> 4)]);
        text.push_back(kAlphabet[(bytes[i + 1] & 15) << 2]);
        text += "=";
    }
    return text;
}

std::string ServerUtil::base64Decode(const char* data, int length, int* outLength) {
    std::string bytes;
    if (data == nullptr) return bytes;
    int index = 0;
    while (index < length) {
        // Line breaks are skipped only where a group would begin; one inside a group is read as a
        // character and counts as 0.
        if (data[index] == '\r' || data[index] == '\n') {
            ++index;
            continue;
        }
        // A group cut short by the end of the input: the missing characters count as "=".
        char group[4] = {'=', '=', '=', '='};
        for (int k = 0; k < 4 && index + k < length; ++k) group[k] = data[index + k];
        int p = valueOf(group[0]), q = valueOf(group[1]), r = valueOf(group[2]), s = valueOf(group[3]);
        // The first byte is pushed for every group; "TQ==" gives p 19 and q 16, so (19 << 2) | (16
        // >> 4) = 77, and nothing more because the third character is '='.
        bytes.push_back(static_cast<char>((p << 2) | (q >> 4)));
        if (group[2] != '=') bytes.push_back(static_cast<char>(((q & 15) << 4) | (r >> 2)));
        if (group[2] != '=' && group[3] != '=') bytes.push_back(static_cast<char>(((r & 3) << 6) | s));
        index += 4;
    }
    // Adds to what *outLength already holds instead of setting it; a null pointer skips the count.
    if (outLength != nullptr) *outLength += static_cast<int>(bytes.size());
    return bytes;
}
