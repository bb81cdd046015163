#pragma once

#include <atomic>
#include <string>

class IAudioStreamCodec;
class IVideoStreamCodec;

class IStreamCodecInfo {
public:
    virtual ~IStreamCodecInfo() = default;
    virtual bool hasAudio() const = 0;
    virtual bool hasVideo() const = 0;
    virtual std::string getAudioCodecName() const = 0;
    virtual std::string getVideoCodecName() const = 0;
    virtual IVideoStreamCodec* getVideoCodec() const = 0;
    virtual IAudioStreamCodec* getAudioCodec() const = 0;
};

// What a broadcast stream knows of its codecs. The codec pointers are not owned: they point into the
// stream's codec factories, which outlive this object. Written by the stream's producer thread and read
// by recorders and outputs on other threads, hence atomics.
class StreamCodecInfo : public IStreamCodecInfo {
public:
    bool hasAudio() const override { return hasAudio_; }
    bool hasVideo() const override { return hasVideo_; }
    // Kept empty: callers only ever asked for the video codec's name.
    std::string getAudioCodecName() const override { return ""; }
    std::string getVideoCodecName() const override;
    IVideoStreamCodec* getVideoCodec() const override { return videoCodec_; }
    IAudioStreamCodec* getAudioCodec() const override { return audioCodec_; }

    void setHasAudio(bool value) { hasAudio_ = value; }
    void setHasVideo(bool value) { hasVideo_ = value; }
    void setAudioCodec(IAudioStreamCodec* codec) { audioCodec_ = codec; }
    void setVideoCodec(IVideoStreamCodec* codec) { videoCodec_ = codec; }

private:
    std::atomic<bool> hasAudio_{false};
    std::atomic<bool> hasVideo_{false};
    std::atomic<IVideoStreamCodec*> videoCodec_{nullptr};
    std::atomic<IAudioStreamCodec*> audioCodec_{nullptr};
};
