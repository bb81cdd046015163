#pragma once

#include "netlib/IoBufferQueue.h"
#include "relay/FFmpegPointers.h"

#include <cstdint>
#include <vector>

// Decodes one audio stream and resamples every decoded frame to the layout its encoder takes (rate,
// channel count and sample format, set by the owner before open). Each output buffer holds one frame's
// PCM: for a planar format the planes one after the other, for a packed format the interleaved samples;
// its pts and dts are the frame's, in the times the caller put into the packets.
//
// One thread uses an object: construct, set the fields, copyContext (with an input stream), open, any
// number of decode calls, close.
class AudioDecoder {
public:
    AudioDecoder();
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    void setCodecId(AVCodecID id) { codecId_ = id; }
    void setOutSampleRate(int rate) { outSampleRate_ = rate; }
    void setOutChannels(int channels) { outChannels_ = channels; }
    void setOutSampleFormat(AVSampleFormat format) { outSampleFormat_ = format; }
    // For a context that open creates itself (no input stream to copy).
    void setSampleRate(int rate) { sampleRate_ = rate; }
    void setChannels(int channels) { channels_ = channels; }
    void setExtradata(const uint8_t* bytes, int length);

    // Makes the decoder's context from an input stream's parameters; FFmpeg's result (negative on failure).
    int copyContext(const AVCodecParameters* parameters);
    [[nodiscard]] bool open();
    // Decodes one packet and appends the resampled PCM of every frame it gives to the output queue,
    // which the caller drains (decode never clears it). A decode error ends the call quietly.
    IoBufferQueue& decode(const AVPacket* packet);
    // Releases everything; the object may be set up and opened again.
    void close();

    AVCodecContext* context() const { return context_.get(); }
    IoBufferQueue& output() { return output_; }

private:
    IoBuffer* resample(const AVFrame* frame);
    [[nodiscard]] bool prepareResampler(const AVFrame& frame, int inRate);
    [[nodiscard]] bool reserveSamples(int samples);
    void freeSamples();

    AVCodecID codecId_ = AV_CODEC_ID_NONE;
    AVSampleFormat sampleFormat_ = AV_SAMPLE_FMT_S16;  // for a context open creates
    int sampleRate_ = 44100;
    int channels_ = 2;
    std::vector<uint8_t> extradata_;
    ffmpeg::CodecContext context_;
    ffmpeg::Resampler resampler_;
    // The input the resampler was built for.
    AVChannelLayout resamplerInLayout_{};
    int resamplerInRate_ = 0;
    AVSampleFormat resamplerInFormat_ = AV_SAMPLE_FMT_NONE;
    ffmpeg::Frame frame_;
    uint8_t** samples_ = nullptr;  // resampled planes (FFmpeg allocation)
    int samplesCapacity_ = 0;
    int outSampleRate_ = 0;
    int outChannels_ = 0;
    AVSampleFormat outSampleFormat_ = AV_SAMPLE_FMT_NONE;
    IoBufferQueue output_;
};
