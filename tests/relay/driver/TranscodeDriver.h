#pragma once

#include "relay/TranscodingProfile.h"

#include <string>

// A small job over FFStream for the tests and the transcoding benchmark: reads the input, decodes,
// filters (logo), encodes and writes with millisecond times, as a transfer job does, from the first
// video key frame on. Times start at 0 per stream; the audio encoder is flushed at the end.
namespace relaytest {

struct TranscodeJob {
    std::string input;
    std::string output;
    TranscodingProfile profile;
    std::string logoPath;  // empty: no logo
    int logoX = 0;
    int logoY = 0;
};

struct TranscodeRun {
    bool inputOpened = false;
    bool filterBuilt = false;
    bool outputOpened = false;
    bool videoTranscoded = false;
    bool audioTranscoded = false;
    int videoFramesEncoded = 0;
    int videoPacketsWritten = 0;
    int audioPacketsWritten = 0;
    int writeFailures = 0;
    double seconds = 0;  // wall time from opening the input to closing the output
};

TranscodeRun runTranscode(const TranscodeJob& job);

}  // namespace relaytest
