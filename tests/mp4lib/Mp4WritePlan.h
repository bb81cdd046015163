#pragma once

#include "mp4lib/MP4File.h"

#include <cstdint>
#include <string>
#include <vector>

// A list of samples and the two-pass write of it through MP4File, the way the recorders drive it.
namespace mp4test {

struct PlannedSample {
    mp4lib::TrackKind kind;
    uint32_t size;
    int64_t time;          // video: decoding time in ms; audio: duration in track time units
    int64_t renderingOffset;  // ms
    bool sync;
};

// A real 64x64 baseline SPS and PPS (from an x264 encode), NAL units without start codes.
extern const mp4lib::ByteString kSequenceParameterSet;
extern const mp4lib::ByteString kPictureParameterSet;
// AAC LC, 44100 Hz, stereo.
extern const mp4lib::ByteString kAudioSpecificConfig;

// Distinct bytes for the `index`th sample of a plan. A video sample of 8 bytes or more is one
// length-prefixed slice NAL unit whose header says IDR (sync) or P (other), so that a player's H.264
// parser agrees with the sync table; the rest is filler.
mp4lib::ByteString sampleBytes(size_t index, const PlannedSample& sample);

// Writes the plan: tracks are added when their first sample comes (video with the SPS and PPS above,
// audio at 44100 Hz with the config above), both passes, the co64 rewrites, close. An empty text when
// it worked, else the library's error.
std::string writeTwoPass(const std::string& path, const std::vector<PlannedSample>& plan);

}  // namespace mp4test
