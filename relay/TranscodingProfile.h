#pragma once

#include "common/TranscodeSettings.h"

#include <cstdint>
#include <string>

// What a job asks of its output: whether and how video and audio are transcoded (zero sizes, rates and
// counts mean "as the source"), and with which codecs.
struct TranscodingProfile : TranscodeSettings {
    bool forceVideoTranscoding = false;  // set when a logo overlay is requested
    std::string videoCodecName = "H264";  // "H264" or "MJPEG"
    std::string audioCodecName = "AAC";  // "AAC" or "MP3"
};

// What the input holds, as the stream-information reply reports it.
struct StreamInformation {
    int64_t durationMs = 0;
    int frameRate = 0;
    int64_t bitRate = 0;  // kbit/s (bit/s / 1024)
    int width = 0;
    int height = 0;
    int sampleRate = 0;
    int channels = 0;
    std::string text;
};
