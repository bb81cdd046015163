/*
 * Encodes pictures into packets. open builds the codec context through configure, then a
 * destination frame of the encoder's size and format, and an output buffer. encode scales each
 * picture into that frame, numbers it and passes it through FFmpeg's send/receive API, handing out
 * at most one packet per call in the reused IoBuffer. While parameterSets_ is empty, each H.264
 * packet is passed to captureParameterSets. close releases everything and restarts the numbering.
 */
#include "relay/VideoEncoder.h"

#include "netlib/IoBuffer.h"
#include "relay/CodecOpening.h"
#include "relay/ParameterSetCapture.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace {

constexpr int kDefaultFrameRate = 25;

}  // namespace

VideoEncoder::VideoEncoder() = default;

VideoEncoder::~VideoEncoder() { close(); }

bool VideoEncoder::open() {
    if (!openCodecContext(context_, codecId_, AVMEDIA_TYPE_VIDEO, CodecRole::kEncoder,
                          [this](AVCodecContext& context, bool) {
                              configure(context);
                              return true;
                          })) {
        return false;
    }
    // Must follow openCodecContext, because configure may fill in or round the destination size.
    destination_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!destination_ || !packet_) return false;
    destination_->width = destinationWidth_;
    destination_->height = destinationHeight_;
    destination_->format = destinationPixelFormat_;
    // 32-byte aligned planes.
    if (av_frame_get_buffer(destination_.get(), 32) < 0) return false;
    if (!output_) output_ = std::make_unique<IoBuffer>();
    return true;
}

void VideoEncoder::configure(AVCodecContext& context) {
    if (frameRate_ <= 0) frameRate_ = kDefaultFrameRate;
    // Zero sizes take the source size; a 1281-wide H.264 source then gives 1280.
    if (destinationWidth_ <= 0) destinationWidth_ = sourceWidth_;
    if (destinationHeight_ <= 0) destinationHeight_ = sourceHeight_;
    if (codecId_ == AV_CODEC_ID_H264) {
        // 4:2:0 needs even sizes.
        destinationWidth_ &= ~1;
        destinationHeight_ &= ~1;
    }
    context.codec_id = codecId_;
    context.codec_type = AVMEDIA_TYPE_VIDEO;
    context.pix_fmt = destinationPixelFormat_;
    context.width = destinationWidth_;
    context.height = destinationHeight_;
    // With one tick per frame, the pts counter below is the frame index.
    context.time_base = AVRational{1, frameRate_};
    context.framerate = AVRational{frameRate_, 1};
    context.bit_rate = bitRate_;
    if (codecId_ == AV_CODEC_ID_H264) {
        context.gop_size = gop_;
        context.rc_max_rate = 40000000;
        context.rc_min_rate = 100000;
        context.me_range = 16;
        context.max_qdiff = 4;
        context.max_b_frames = 0;
    }
    // Encoders without these options ignore them.
    av_opt_set(context.priv_data, "preset", "superfast", 0);
    av_opt_set(context.priv_data, "tune", "zerolatency", 0);
}

bool VideoEncoder::scale(const AVFrame& picture) {
    // A new scaler only when the pictures change size or format. (sws_getCachedContext would do the same,
    // but with the full-range YUVJ formats it misses its cache and rebuilds the scaler for every picture.)
    const auto format = static_cast<AVPixelFormat>(picture.format);
    if (scaler_ == nullptr || picture.width != scaledWidth_ || picture.height != scaledHeight_ || format != scaledFormat_) {
        sws_freeContext(scaler_);
        scaler_ = sws_getContext(picture.width, picture.height, format, destinationWidth_, destinationHeight_,
                                 destinationPixelFormat_, SWS_BILINEAR, nullptr, nullptr, nullptr);
        scaledWidth_ = picture.width;
        scaledHeight_ = picture.height;
        scaledFormat_ = format;
    }
    // A failed creation leaves scaler_ null while the sizes are recorded, so the next picture
    // retries even at the same size.
    if (scaler_ == nullptr || av_frame_make_writable(destination_.get()) < 0) return false;
    // sws_scale returns the number of output rows written, so zero or less means nothing was
    // scaled.
    return sws_scale(scaler_, picture.data, picture.linesize, 0, picture.height, destination_->data,
                     destination_->linesize) > 0;
}

IoBuffer* VideoEncoder::encode(const AVFrame* picture) {
    if (!context_ || picture == nullptr || picture->width <= 0 || picture->height <= 0) return nullptr;
    if (!scale(*picture)) return nullptr;
    // Numbered from 0; at 25 fps, pts 50 is at 2 s.
    destination_->pts = framesSent_++;
    int sent = avcodec_send_frame(context_.get(), destination_.get());
    if (sent == AVERROR(EAGAIN)) {
        // A packet waits: hand it out, and the picture goes in behind it.
        IoBuffer* waiting = takePacket();
        (void)avcodec_send_frame(context_.get(), destination_.get());
        return waiting;
    }
    // An accepted picture may still yield no packet while the encoder holds frames back.
    return sent < 0 ? nullptr : takePacket();
}

IoBuffer* VideoEncoder::takePacket() {
    // EAGAIN, EOF and errors all give no packet.
    if (avcodec_receive_packet(context_.get(), packet_.get()) != 0) return nullptr;
    // One buffer serves every call, so the previous packet handed out is overwritten here.
    output_->clear();
    output_->putBytes(packet_->data, packet_->size);
    output_->setKeyFlag(packet_->flags & AV_PKT_FLAG_KEY);
    if (parameterSets_.empty() && codecId_ == AV_CODEC_ID_H264) {
        captureParameterSets(packet_->data, packet_->size, parameterSets_);
    }
    av_packet_unref(packet_.get());
    return output_.get();
}

void VideoEncoder::close() {
    context_.reset();
    destination_.reset();
    packet_.reset();
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    output_.reset();
    parameterSets_.clear();
    // A reopened encoder starts its pts at 0 again.
    framesSent_ = 0;
}
