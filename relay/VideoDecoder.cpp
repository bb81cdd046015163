#include "relay/VideoDecoder.h"

#include "common/Log.h"
#include "relay/FFmpegError.h"
#include "relay/DecoderContext.h"

VideoDecoder::VideoDecoder() = default;

VideoDecoder::~VideoDecoder() { close(); }

int VideoDecoder::copyContext(const AVCodecParameters* parameters) { return contextFromParameters(context_, parameters); }

bool VideoDecoder::open() {
    const AVCodec* decoder = avcodec_find_decoder(codecId_);
    if (decoder == nullptr) {
        logError("can't find video decoder codecId %d!", static_cast<int>(codecId_));
        return false;
    }
    if (!context_) {
        context_.reset(avcodec_alloc_context3(decoder));
        if (!context_) return false;
        AVCodecContext& context = *context_;
        context.codec_id = codecId_;
        context.codec_type = AVMEDIA_TYPE_VIDEO;
        context.width = width_;
        context.height = height_;
        context.pix_fmt = pixelFormat_;
        context.time_base = AVRational{1, frameRate_ > 0 ? frameRate_ : 25};
        setDecodingDefaults(context);
    }
    if (const int opened = avcodec_open2(context_.get(), decoder, nullptr); opened < 0) {
        logError("the %s video decoder cannot be opened: %s", decoder->name, ffmpegErrorText(opened).c_str());
        context_.reset();
        return false;
    }
    if (!picture_) picture_.reset(av_frame_alloc());
    return picture_ != nullptr;
}

AVFrame* VideoDecoder::decode(const AVPacket* packet) {
    if (!context_ || !picture_ || packet == nullptr) return nullptr;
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
    if (received != AVERROR(EAGAIN) && received != AVERROR_EOF) logError("video decoder error");
    return nullptr;
}

void VideoDecoder::close() {
    context_.reset();
    picture_.reset();
}
