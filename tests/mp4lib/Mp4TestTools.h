#pragma once

#include "mp4lib/ByteOrder.h"

#include <cstdint>
#include <string>
#include <vector>

// What the MP4 library's tests ask of real tools (ffmpeg makes files, ffprobe reads them) and of the
// bytes of a finished file.
namespace mp4test {

using mp4lib::ByteString;

// One packet as ffprobe lists it, times in the stream's time base.
struct ProbedPacket {
    int stream = -1;
    int64_t pts = 0;
    int64_t dts = 0;
    uint32_t size = 0;
    uint64_t pos = 0;
    bool key = false;
};

// Runs a program (argument vector, no shell) with its output in files of `folder`; its exit status.
int runProgram(const std::vector<std::string>& arguments, const std::string& folder, std::string* out,
               std::string* err);

// ffprobe -show_packets; with `rawTimes` the edit lists are ignored, so times are the sample tables'.
std::vector<ProbedPacket> probePackets(const std::string& file, const std::string& folder, bool rawTimes);
// The extradata of stream `index` as ffprobe dumps it.
ByteString probeExtradata(const std::string& file, const std::string& folder, int index);
// The denominator of the stream's time base.
int64_t probeTimeScale(const std::string& file, const std::string& folder, int index);

// An H.264 (yuv420p, `bFrames` B-frames, a key frame a second) and AAC file of `seconds`, by ffmpeg.
bool makeFfmpegMp4(const std::string& path, const std::string& folder, int bFrames, double seconds);

// The types of the top-level boxes, in file order.
std::vector<std::string> topLevelBoxes(const std::string& file);
// How many boxes of `type` lie on the container path moov/trak/mdia/minf/stbl.
int countSampleTableBoxes(const std::string& file, const std::string& type);

ByteString fileBytes(const std::string& path, uint64_t offset, size_t length);

}  // namespace mp4test
