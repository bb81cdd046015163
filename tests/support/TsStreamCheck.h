#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// What ffprobe (at -v debug, so that its demuxer reports every continuity and packet fault) reads from
// an MPEG-TS file or live URL: the codecs, each packet's times in milliseconds, and the fault lines.
struct TsProbe {
    int status = -1;
    std::vector<std::string> codecs;  // codec_name per stream, in stream order
    struct Packet {
        std::string kind;  // "video", "audio"
        long long ptsMs = 0;
        long long dtsMs = 0;
        bool key = false;
    };
    std::vector<Packet> packets;
    std::vector<std::string> faults;  // "Packet corrupt", "Continuity check failed", "Invalid timestamps" lines
    std::string errorText;            // ffprobe's complaints when it failed

    std::vector<Packet> packetsOf(const std::string& kind) const;
};

// `readSeconds` > 0 reads only that many seconds (live URLs); `extra` options go before the input.
TsProbe probeTs(const std::string& input, int readSeconds = 0, const std::vector<std::string>& extra = {});

// The checks every MPEG-TS output of the server must pass: H.264 and AAC, DTS rising in each stream,
// PTS never below DTS, the first audio and video PTS within 100 ms, no fault line, `minPackets` or more
// packets of each kind. Adds test failures naming `what`. A receiver that `joinsMidStream` (UDP) meets its
// first video packet anywhere in a group of pictures, where with B-frames the presentation time runs
// frames ahead of the decoding time: there the first audio and video DTS are compared instead.
void expectSoundTs(const TsProbe& probe, const std::string& what, size_t minPackets = 10,
                   bool joinsMidStream = false);

// The stream types (0x1B H.264, 0x0F ADTS AAC, ...) that the first program map table (PID 0x42) in the
// transport packets lists, in its order; empty when no PMT is there. A player that takes the first table
// knows only these tracks.
std::vector<int> firstPmtStreamTypes(const uint8_t* packets, size_t size);

}  // namespace testsupport
