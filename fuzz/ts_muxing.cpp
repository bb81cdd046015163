// Feeds FLV audio and video payloads through the TS engine's parsing and the muxer. The input is a
// series of records: a type byte (odd: video, even: audio), a 16-bit timestamp step and a 16-bit
// length, then that many payload bytes (fewer at the end of the input).
#include "media/MessageTypes.h"
#include "outputs/ts/FlvTsMuxing.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    FlvTsMuxing muxing("fuzz", 200);
    int64_t timestamp = 0;
    size_t at = 0;
    while (size - at >= 5) {
        const int type = (data[at] & 1) ? MessageType::kVideo : MessageType::kAudio;
        timestamp += static_cast<int16_t>((data[at + 1] << 8) | data[at + 2]);
        size_t length = (data[at + 3] << 8) | data[at + 4];
        at += 5;
        if (length > size - at) length = size - at;
        for (const TsChunk& chunk : muxing.push(type, timestamp, data + at, length)) {
            if (chunk.size % 188 != 0) __builtin_trap();
        }
        at += length;
    }
    return 0;
}
