// The LAN encoder scan's answers as its receive thread takes them: each datagram is read as an answer
// (AdminEScanEncoder::parseAnswer) and, when it is one, taken into the list of encoders (EncoderList:
// listed, its address changed, or refreshed), which the monitor's sweep thins as time passes; the list
// is then written as the "ScanEncoders" reply.
//
// Input: records to the end, each a byte of time passed since the record before (tenths of a second), a
// 16-bit big-endian length and that many bytes of a datagram (fewer when the input ends first).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "admin/AdminEScanEncoder.h"
#include "admin/EncoderList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EncoderList encoders;
    int64_t nowMs = 1'000'000;
    size_t offset = 0;
    while (offset + 3 <= size) {
        nowMs += int64_t{data[offset]} * 100;
        const size_t wanted = static_cast<size_t>(data[offset + 1]) << 8 | data[offset + 2];
        offset += 3;
        const size_t length = std::min(wanted, size - offset);
        EncoderRecord answer;
        if (AdminEScanEncoder::parseAnswer(data + offset, length, answer)) (void)encoders.take(answer, nowMs);
        encoders.dropSilent(nowMs);
        offset += length;
    }
    (void)encoders.toJson();
    return 0;
}
