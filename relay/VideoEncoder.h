#pragma once

#include "relay/FFmpegPointers.h"

#include <cstdint>
#include <memory>
#include <vector>

class IoBuffer;

// Encodes pictures to H.264 (libx264: superfast, zero latency, no B-frames) or MJPEG, scaling each picture
// bilinearly to the destination size and format first; the scaler follows the size and format of the
// pictures it gets (filtered pictures are YUV420P whatever the source). The H.264 SPS and PPS of the first packet that holds them are kept, with their start
// codes, as the stream's parameter sets.
//
// One thread uses an object: construct, set the fields, open, encode, close.
class VideoEncoder {
public:
    VideoEncoder();
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    void setCodecId(AVCodecID id) { codecId_ = id; }
    void setBitRate(int64_t bitRate) { bitRate_ = bitRate; }
    void setGop(int gop) { gop_ = gop; }
    // 0 means 25.
    void setFrameRate(int frameRate) { frameRate_ = frameRate; }
    void setSourcePixelFormat(AVPixelFormat format) { sourcePixelFormat_ = format; }
    void setDestinationPixelFormat(AVPixelFormat format) { destinationPixelFormat_ = format; }
    void setSourceWidth(int width) { sourceWidth_ = width; }
    void setSourceHeight(int height) { sourceHeight_ = height; }
    // 0 means the source's; H.264 sizes are rounded down to even numbers.
    void setDestinationWidth(int width) { destinationWidth_ = width; }
    void setDestinationHeight(int height) { destinationHeight_ = height; }

    [[nodiscard]] bool open();
    // The encoded packet of this picture (owned by the encoder, valid until the next call; its key flag
    // is the packet's flags), or null when the encoder gave none.
    IoBuffer* encode(const AVFrame* picture);
    AVCodecID codecId() const { return codecId_; }
    AVCodecContext* context() const { return context_.get(); }
    // The SPS and PPS NAL units with their start codes; empty until a packet held them.
    const std::vector<uint8_t>& parameterSets() const { return parameterSets_; }
    void close();

private:
    // The output size and rate from what was set (the source's where nothing was), and the context's
    // settings from them.
    void configure(AVCodecContext& context);
    [[nodiscard]] bool scale(const AVFrame& picture);
    IoBuffer* takePacket();

    AVCodecID codecId_ = AV_CODEC_ID_NONE;
    AVPixelFormat sourcePixelFormat_ = AV_PIX_FMT_YUV420P;
    AVPixelFormat destinationPixelFormat_ = AV_PIX_FMT_YUVJ420P;
    int sourceWidth_ = 720;
    int sourceHeight_ = 576;
    int destinationWidth_ = 720;
    int destinationHeight_ = 576;
    int frameRate_ = 25;
    int64_t bitRate_ = 400000;
    int gop_ = 50;
    ffmpeg::CodecContext context_;
    ffmpeg::Frame destination_;
    ffmpeg::Packet packet_;
    SwsContext* scaler_ = nullptr;  // owned; made for pictures of the size and format below
    int scaledWidth_ = 0;
    int scaledHeight_ = 0;
    AVPixelFormat scaledFormat_ = AV_PIX_FMT_NONE;
    int64_t framesSent_ = 0;        // the next picture's pts
    std::unique_ptr<IoBuffer> output_;
    std::vector<uint8_t> parameterSets_;
};
