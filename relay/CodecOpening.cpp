/*
 * Opens a codec context in order: find the decoder or encoder, allocate a context only when the
 * caller's is empty, run the caller's configure, then avcodec_open2.
 */
#include "relay/CodecOpening.h"

#include "common/Log.h"
#include "relay/FFmpegError.h"

bool openCodecContext(ffmpeg::CodecContext& context, AVCodecID codecId, AVMediaType media, CodecRole role,
                      const std::function<bool(AVCodecContext& context, bool made)>& configure) {
    const bool decoder = role == CodecRole::kDecoder;
    const char* roleName = decoder ? "decoder" : "encoder";
    const char* mediaName = av_get_media_type_string(media);
    const AVCodec* codec = decoder ? avcodec_find_decoder(codecId) : avcodec_find_encoder(codecId);
    if (codec == nullptr) {
        logError("no %s %s for %s", mediaName, roleName, avcodec_get_name(codecId));
        return false;
    }
    // A context the caller passes in is configured and opened in place, with made false.
    const bool made = !context;
    if (made) context.reset(avcodec_alloc_context3(codec));
    // A false configure returns without logging and leaves any context it got in place.
    if (!context || !configure(*context, made)) return false;
    if (const int opened = avcodec_open2(context.get(), codec, nullptr); opened < 0) {
        logError("the %s %s %s cannot be opened: %s", codec->name, mediaName, roleName,
                 ffmpegErrorText(opened).c_str());
        // Dropped even when the caller supplied it, so a failed open always leaves the pointer
        // empty.
        context.reset();
        return false;
    }
    return true;
}
