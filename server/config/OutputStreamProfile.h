#pragma once

#include <string>

// The transcoding profile of a pull source and of a pulled stream: the settings of an output entry
// without its run-time flag, with gop before vBitRate. A value type.
struct OutputStreamProfile {
    std::string name;  // for a pull source: the pull URL
    bool vTransfer = false;
    int width = 720;
    int height = 576;
    int frameRate = 25;
    int gop = 50;
    int vBitRate = 1024000;
    bool aTransfer = false;
    int sampleRate = 44100;
    int aBitRate = 128000;
    int channel = 2;

    const std::string& getName() const { return name; }
};
