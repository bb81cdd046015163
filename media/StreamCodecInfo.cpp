/*
 * Reports the name of the stream's video codec, or an empty name when there is none.
 */
#include "media/StreamCodecInfo.h"

#include "media/IVideoStreamCodec.h"

std::string StreamCodecInfo::getVideoCodecName() const {
    // One atomic load serves both the null check and the call.
    IVideoStreamCodec* codec = videoCodec_;
    return codec ? codec->getName() : "";
}
