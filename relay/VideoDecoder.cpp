/*
 * Wraps an FFmpeg video decoder. The codec context is either copied from stream parameters or
 * built in open from the set fields. A frame is kept for reuse, and decode moves one packet in and
 * at most one picture out through the send/receive API.
 */
#include "relay/VideoDecoder.h"

#include "common/Log.h"
#include "relay/CodecOpening.h"
#include "relay/DecoderContext.h"

VideoDecoder::VideoDecoder() = default;

VideoDecoder::~VideoDecoder() { close(); }

int VideoDecoder::copyContext(const AVCodecParameters* parameters) { return contextFromParameters(context_, parameters); }

bool VideoDecoder::open() {
    // The fields are applied only when made is true; otherwise the context is left as
    // openCodecContext gives it.
    auto configure = [this](AVCodecContext& context, bool made) {
        if (!made) return true;
        context.codec_id = codecId_;
        context.codec_type = AVMEDIA_TYPE_VIDEO;
        context.width = width_;
        context.height = height_;
        context.pix_fmt = pixelFormat_;
        // A rate of zero or less falls back to 25, so the time base becomes 1/25.
        context.time_base = AVRational{1, frameRate_ > 0 ? frameRate_ : 25};
        setDecodingDefaults(context);
        return true;
    };
    if (!openCodecContext(context_, codecId_, AVMEDIA_TYPE_VIDEO, CodecRole::kDecoder, configure)) return false;
    // Allocated once and kept across reopening.
    if (!picture_) picture_.reset(av_frame_alloc());
    return picture_ != nullptr;
}

AVFrame* VideoDecoder::decode(const AVPacket* packet) {
    if (!context_ || !picture_ || packet == nullptr) return nullptr;
    // Releases the previous picture, which is why a returned picture is valid only until the next
    // call.
    av_frame_unref(picture_.get());
    int sent = avcodec_send_packet(context_.get(), packet);
    if (sent == AVERROR(EAGAIN)) {
        // A picture waits: hand it out, and the packet goes in behind it.
        if (avcodec_receive_frame(context_.get(), picture_.get()) == 0) {
            sent = avcodec_send_packet(context_.get(), packet);
            if (sent < 0 && sent != AVERROR(EAGAIN)) logError("video decoder error");
            return picture_.get();
        }
    }
    if (sent < 0) {
        logError("video decoder error");
        return nullptr;
    }
    const int received = avcodec_receive_frame(context_.get(), picture_.get());
    if (received == 0) return picture_.get();
    // EAGAIN (more input needed) and EOF are normal results, not errors.
    if (received != AVERROR(EAGAIN) && received != AVERROR_EOF) logError("video decoder error");
    return nullptr;
}

void VideoDecoder::close() {
    context_.reset();
    picture_.reset();
}
