#include "relay/ParameterSetCapture.h"

namespace {

bool startCodeAt(const uint8_t* bytes, int length, int at) {
    return at + 3 <= length && bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 1;
}

// The next 3-byte start code at or after `from`, or `length`.
int nextStartCode(const uint8_t* bytes, int length, int from) {
    for (int at = from; at + 3 <= length; ++at) {
        if (startCodeAt(bytes, length, at)) return at;
    }
    return length;
}

}  // namespace

void captureParameterSets(const uint8_t* bytes, int length, std::vector<uint8_t>& parameterSets) {
    if (bytes == nullptr || length <= 4) return;
    int unit = nextStartCode(bytes, length, 0);
    // A zero before the first 3-byte code makes it a 4-byte code.
    if (unit > 0 && unit < length && bytes[unit - 1] == 0) --unit;
    while (length - unit > 4) {
        const int headerAt = bytes[unit + 2] == 1 ? unit + 3 : unit + 4;
        int end = nextStartCode(bytes, length, unit + 4);
        if (end < length && bytes[end - 1] == 0) --end;  // that zero begins the next unit's 4-byte code
        const int type = bytes[headerAt] & 0x1F;
        if (type == 7 || type == 8) parameterSets.insert(parameterSets.end(), bytes + unit, bytes + end);
        unit = end;
    }
}
