#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace relay {

// What the rebuild of a job's MP4 output needs besides its side files "<path>.data" and "<path>.box".
struct Mp4RebuildInput {
    std::string path;
    std::vector<uint8_t> sps;  // with a 4-byte start code; empty: no video track
    std::vector<uint8_t> pps;
    std::vector<uint8_t> audioConfig;  // empty: no audio track
    int audioTimeScale = 44100;
    int audioSampleDuration = 1024;
};

// Writes the MP4 file at input.path from the side files in two passes through the MP4 library's
// moov-first path: the first pass over "<path>.box" builds the sample tables, the second copies the
// samples from "<path>.data". The first pass ends at a torn index line or where ".data" would fall
// short, so every sample in the tables is written. True when the file is complete; otherwise the
// failure is logged, the partial MP4 removed and the side files left as they are.
[[nodiscard]] bool rebuildMp4(const Mp4RebuildInput& input);

}  // namespace relay
