#pragma once

#include <cstdint>
#include <string>

// What a job asks of its output: whether and how video and audio are transcoded. Zero sizes, rates and
// counts mean "as the source".
struct TranscodingProfile {
    bool forceVideoTranscoding = false;  // set when a logo overlay is requested
    std::string videoCodecName = "H264";  // "H264" or "MJPEG"
    bool vTransfer = false;
    int width = 0;
    int height = 0;
    int frameRate = 0;
    int gop = 0;
    int vBitRate = 0;
    std::string audioCodecName = "AAC";  // "AAC" or "MP3"
    bool aTransfer = false;
    int sampleRate = 0;
    int channel = 0;
    int aBitRate = 0;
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
