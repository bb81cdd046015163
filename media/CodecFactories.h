#pragma once

#include <memory>
#include <vector>

class IoBuffer;
class IAudioStreamCodec;
class IVideoStreamCodec;

// Pick the codec object for a stream's first audio or video body. Each factory owns one instance of
// every codec it knows (AAC; AVC) and hands out that same instance for every stream body it accepts.
class AudioCodecFactory {
public:
    AudioCodecFactory();
    virtual ~AudioCodecFactory();
    // The held codec that accepts the body (not owned by the caller), or null.
    IAudioStreamCodec* getAudioCodec(const IoBuffer* body);

private:
    std::vector<std::unique_ptr<IAudioStreamCodec>> codecs_;
};

class VideoCodecFactory {
public:
    VideoCodecFactory();
    virtual ~VideoCodecFactory();
    IVideoStreamCodec* getVideoCodec(const IoBuffer* body);

private:
    std::vector<std::unique_ptr<IVideoStreamCodec>> codecs_;
};
