/*
 * Builds a decoder's codec context from stream parameters and applies the fast, single-threaded,
 * error-concealing settings that both decoders use.
 */
#include "relay/DecoderContext.h"

int contextFromParameters(ffmpeg::CodecContext& context, const AVCodecParameters* parameters) {
    context.reset(avcodec_alloc_context3(nullptr));
    if (!context) return AVERROR(ENOMEM);
    return avcodec_parameters_to_context(context.get(), parameters);
}

void setDecodingDefaults(AVCodecContext& context) {
    context.flags2 |= AV_CODEC_FLAG2_FAST;
    context.error_concealment = FF_EC_GUESS_MVS | FF_EC_DEBLOCK;
    context.thread_count = 1;
}
