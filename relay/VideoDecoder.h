#pragma once

#include "relay/FFmpegPointers.h"

// Decodes one video stream, one picture per call at most: decoders that hold pictures back (B-frames,
// frame threads) give a picture per packet once they are filled, later pictures following on later
// calls. One thread uses an object: construct, set the fields, copyContext (with an input stream), open,
// decode, close.
class VideoDecoder {
public:
    VideoDecoder();
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    void setCodecId(AVCodecID id) { codecId_ = id; }
    // For a context that open creates itself (no input stream to copy).
    void setWidth(int width) { width_ = width; }
    void setHeight(int height) { height_ = height; }
    void setFrameRate(int frameRate) { frameRate_ = frameRate; }
    void setPixelFormat(AVPixelFormat format) { pixelFormat_ = format; }

    // Makes the decoder's context from an input stream's parameters; FFmpeg's result (negative on failure).
    int copyContext(const AVCodecParameters* parameters);
    [[nodiscard]] bool open();
    // The next decoded picture (owned by the decoder, valid until the next call), or null when the
    // packet gave none yet or could not be decoded ("video decoder error").
    AVFrame* decode(const AVPacket* packet);
    void close();

    AVCodecContext* context() const { return context_.get(); }

private:
    AVCodecID codecId_ = AV_CODEC_ID_NONE;
    int width_ = 720;
    int height_ = 576;
    int frameRate_ = 25;
    AVPixelFormat pixelFormat_ = AV_PIX_FMT_YUV420P;
    ffmpeg::CodecContext context_;
    ffmpeg::Frame picture_;
};
