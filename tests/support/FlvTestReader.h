#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Splits an FLV file into its tags (type, timestamp, body) for the stream and file tests, makes such
// files with ffmpeg and lists their packets as ffprobe sees them.
struct FlvTag {
    int type = 0;  // 8 audio, 9 video, 18 data
    int32_t timestamp = 0;
    std::vector<uint8_t> body;
};

std::vector<FlvTag> readFlvTags(const std::string& path);
// The bytes the tags take in a file after its 13-byte header: a file whose size differs ends in a torn tag.
size_t flvBytesOf(const std::vector<FlvTag>& tags);
// The number after "duration" in a data tag's body (an onMetaData); -1 when there is none.
double metaDataDuration(const FlvTag& tag);

// A few seconds of H.264 (key frame every `gop` frames, 25 frames a second) and AAC made by ffmpeg;
// without audio when `withAudio` is false. Returns the file's path, "" when ffmpeg failed.
std::string makeTestFlv(const std::string& folder, double seconds, int gop, bool withAudio);
// A few seconds of AAC alone, made by ffmpeg; "" when ffmpeg failed.
std::string makeTestAudioFlv(const std::string& folder, double seconds);

// One packet of `ffprobe -show_packets`: its stream kind ("audio", "video"), decoding time in
// milliseconds (the FLV tag time), size and key flag.
struct ProbedPacket {
    std::string kind;
    int64_t dts = 0;
    int size = 0;
    bool key = false;
};

std::vector<ProbedPacket> probePackets(const std::string& path);

// The codes of the "error" and "fatal" messages of `flvmeta --check --json` on the file; the one code
// "no report" when flvmeta gave no JSON report.
std::vector<std::string> flvmetaErrorCodes(const std::string& path);
