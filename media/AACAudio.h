#pragma once

#include "media/IAudioStreamCodec.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// AAC audio of a stream: keeps the AAC sequence header (AF 00 + AudioSpecificConfig) and parses ADTS
// frame headers for the MP4 and MPEG-TS outputs, which read the public fields after parseFrameHeader
// (those are the caller's, one thread at a time; the stored sequence header is safe from any thread).
class AACAudio : public IAudioStreamCodec {
public:
    enum FrameKind { kAdts = 5, kMp3 = 6 };

    AACAudio();
    ~AACAudio() override;

    std::string getName() const override { return "AAC"; }
    void reset() override;
    bool canHandleData(const IoBuffer* body) override;
    bool addData(const IoBuffer* body) override;
    // The stored sequence header, or the default AF 00 11 90 (AAC-LC, 48000 Hz, stereo) when none came.
    IoBuffer* getDecoderConfiguration() override;
    bool hasDecoderConfiguration();

    // kind kAdts parses the ADTS header at `frame` (at least 7 readable bytes) and returns the payload
    // length, or 0 for a header it cannot use; kind kMp3 sets 1152 samples per frame; others do nothing.
    int parseFrameHeader(const uint8_t* frame, int length, int kind);
    // The rate in Hz of a sampling-frequency index (ISO/IEC 14496-3: 0 is 96000 Hz, 12 is 7350 Hz); 0
    // for any other index.
    static int samplingRateOfIndex(int index);

    int channelConfiguration = 0;
    int samplingRate = 0;
    int samplesPerFrame = 0;
    int headerSize = 0;
    // The two-byte AudioSpecificConfig built from the first usable ADTS header; null before.
    std::unique_ptr<IoBuffer> builtConfiguration;

private:
    // Guards the decoder configuration: the producer adds bodies while recorders read it elsewhere.
    std::mutex mutex_;
    std::vector<uint8_t> decoderConfiguration_;
};
