#pragma once

#include "tests/support/MediaFixtures.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// What the relay's media tests share: clips made by ffmpeg, and what ffprobe and ffmpeg say of outputs.
namespace relaytest {

// A 160x120 baseline SPS and a PPS as x264 writes them, an IDR slice behind a 3-byte start code and an
// inter slice, each NAL unit behind its start code.
extern const std::vector<uint8_t> kSps;
extern const std::vector<uint8_t> kPps;
extern const std::vector<uint8_t> kIdr;
extern const std::vector<uint8_t> kSlice;
// The parts one after the other.
std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts);

// Runs "ffmpeg -v error -nostdin -y" with `arguments`; false (and a test failure) when ffmpeg fails.
bool runFfmpeg(const std::vector<std::string>& arguments);

// Writes to `path` 2 s of 160x120 H.264 video at 25 fps, a key frame a second, as ffmpeg's tee output
// writes FLV: no global header, so its sequence header holds no record and each key frame carries its
// SPS and PPS behind start codes. False when ffmpeg failed.
bool inBandParameterSetsFlv(const std::string& path);

struct StreamFacts {
    std::string type;  // "video", "audio"
    std::string codec;
    int width = 0;
    int height = 0;
    int sampleRate = 0;
    int channels = 0;
};
std::vector<StreamFacts> probeStreams(const std::string& path);

// Writes to `path` an MPEG-TS of 2 s of video with stereo MP2 followed by 2 s with mono MP2 (one
// broadcast switching its audio's channel count); false when ffmpeg failed.
bool stereoThenMonoTs(const std::string& path);

// What "ffmpeg -v error -xerror -i <path> -f null -" prints: empty for a file that decodes cleanly.
std::string decodeComplaints(const std::string& path);

// "" when every stream's dts rise packet by packet (video strictly); else what went wrong.
std::string dtsProblems(const testsupport::ProbedFile& file);

}  // namespace relaytest
