#pragma once

#include "media/IVideoStreamCodec.h"

#include <cstdint>
#include <mutex>
#include <vector>

// AVC video of a stream: keeps the first AVC sequence header (17 00 + AVCDecoderConfigurationRecord)
// until reset, unless it held no parameter sets (an encoder that sends them in its key frames) and a
// later one does, and a copy of the last key-frame body (the sequence header counts as one). Safe from
// any thread.
class AVCVideo : public IVideoStreamCodec {
public:
    AVCVideo() = default;
    ~AVCVideo() override;

    std::string getName() const override { return "AVC"; }
    void reset() override;
    bool canDropFrames() const override { return true; }
    bool canHandleData(const IoBuffer* body) override;
    bool addData(const IoBuffer* body) override;
    IoBuffer* getKeyframe() override;
    IoBuffer* getDecoderConfiguration() override;

private:
    // The producer adds bodies while a recorder or an output reads copies on another thread.
    std::mutex mutex_;
    // std::vector::assign reuses its storage when it is large enough, so a stream's key frames do not
    // reallocate once the largest one has been seen.
    std::vector<uint8_t> decoderConfiguration_;
    std::vector<uint8_t> keyframe_;
    bool configurationHasSets_ = false;  // the kept sequence header holds an SPS and a PPS
};
