/*
 * Each constructor creates its single codec, AAC or AVC, and each lookup returns the first held
 * codec whose canHandleData accepts the body.
 */
#include "media/CodecFactories.h"

#include "media/AACAudio.h"
#include "media/AVCVideo.h"

AudioCodecFactory::AudioCodecFactory() { codecs_.emplace_back(new AACAudio()); }
AudioCodecFactory::~AudioCodecFactory() = default;

IAudioStreamCodec* AudioCodecFactory::getAudioCodec(const IoBuffer* body) {
    // The order of codecs_ decides which codec wins when more than one accepts the same body.
    for (auto& codec : codecs_) {
        if (codec->canHandleData(body)) return codec.get();
    }
    return nullptr;
}

VideoCodecFactory::VideoCodecFactory() { codecs_.emplace_back(new AVCVideo()); }
VideoCodecFactory::~VideoCodecFactory() = default;

IVideoStreamCodec* VideoCodecFactory::getVideoCodec(const IoBuffer* body) {
    for (auto& codec : codecs_) {
        if (codec->canHandleData(body)) return codec.get();
    }
    return nullptr;
}
