/*
 * Decodes audio packets with FFmpeg and converts each frame through a resampler to the owner's
 * output rate, channel count and sample format, queuing one IoBuffer of PCM per frame. open builds
 * the codec context and the frame; decode sends a packet and drains its frames into resample,
 * which rebuilds the resampler through prepareResampler when a frame's input changes and grows the
 * sample buffer through reserveSamples. The resampler, its input description and the sample buffer
 * last across calls until close or the destructor.
 */
#include "relay/AudioDecoder.h"

#include "relay/CodecOpening.h"
#include "relay/DecoderContext.h"
#include "netlib/IoBuffer.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include <cstdio>
#include <cstring>

namespace {

constexpr int kDefaultFrameSize = 1024;

// The frame's layout when it describes its channels, else the default layout for their number (a decoder
// may leave the order unspecified).
AVChannelLayout inputLayout(const AVFrame& frame) {
    AVChannelLayout layout{};
    if (frame.ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && frame.ch_layout.nb_channels > 0) {
        av_channel_layout_copy(&layout, &frame.ch_layout);
    } else {
        av_channel_layout_default(&layout, frame.ch_layout.nb_channels);
    }
    return layout;
}

}  // namespace

AudioDecoder::AudioDecoder() = default;

AudioDecoder::~AudioDecoder() { close(); }

void AudioDecoder::setExtradata(const uint8_t* bytes, int length) {
    // A negative length is taken as 0, leaving no extradata.
    extradata_.assign(bytes, bytes + (length > 0 ? length : 0));
}

int AudioDecoder::copyContext(const AVCodecParameters* parameters) { return contextFromParameters(context_, parameters); }

bool AudioDecoder::open() {
    // With `made` false, only a zero frame size is replaced by the default; with it true, the
    // codec, format, rate, layout and extradata all come from the setters.
    auto configure = [this](AVCodecContext& context, bool made) {
        if (!made) {
            if (context.frame_size == 0) context.frame_size = kDefaultFrameSize;
            return true;
        }
        context.codec_id = codecId_;
        context.codec_type = AVMEDIA_TYPE_AUDIO;
        context.sample_fmt = sampleFormat_;
        context.sample_rate = sampleRate_;
        av_channel_layout_default(&context.ch_layout, channels_);
        // A rate of 0 would give an invalid time base, so it falls back to 1/1.
        context.time_base = AVRational{1, sampleRate_ > 0 ? sampleRate_ : 1};
        context.frame_size = kDefaultFrameSize;
        setDecodingDefaults(context);
        if (!extradata_.empty()) {
            // The padding after the extradata is zeroed by av_mallocz along with the copy's room.
            context.extradata = static_cast<uint8_t*>(av_mallocz(extradata_.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (context.extradata == nullptr) return false;
            std::memcpy(context.extradata, extradata_.data(), extradata_.size());
            context.extradata_size = static_cast<int>(extradata_.size());
        }
        return true;
    };
    if (!openCodecContext(context_, codecId_, AVMEDIA_TYPE_AUDIO, CodecRole::kDecoder, configure)) return false;
    // An existing frame is reused, so a second open allocates none.
    if (!frame_) frame_.reset(av_frame_alloc());
    return frame_ != nullptr;
}

IoBufferQueue& AudioDecoder::decode(const AVPacket* packet) {
    if (!context_ || !frame_ || packet == nullptr) return output_;
    if (avcodec_send_packet(context_.get(), packet) < 0) return output_;
    // One packet may give several frames; each is unreferenced after queuing so frame_ can receive
    // the next.
    while (avcodec_receive_frame(context_.get(), frame_.get()) == 0) {
        if (frame_->nb_samples <= 0 || frame_->extended_data == nullptr) {
            av_frame_unref(frame_.get());
            break;
        }
        output_.push(resample(frame_.get()));
        av_frame_unref(frame_.get());
    }
    return output_;
}

IoBuffer* AudioDecoder::resample(const AVFrame* frame) {
    // A frame without its own rate is taken at the context's rate.
    const int inRate = frame->sample_rate > 0 ? frame->sample_rate : context_->sample_rate;
    if (frame->ch_layout.nb_channels == 0 || frame->nb_samples < 1 || inRate <= 0) {
        std::printf("src_ch_layout(%d) or src_nb_samples(%d) error\n", frame->ch_layout.nb_channels, frame->nb_samples);
        return nullptr;
    }
    if (!prepareResampler(*frame, inRate)) return nullptr;

    // Output room is the samples the resampler still holds plus this frame's, scaled to the output
    // rate and rounded up: 1024 samples from 44100 Hz to 48000 Hz with no delay give 1115.
    const int64_t needed = av_rescale_rnd(swr_get_delay(resampler_.get(), inRate) + frame->nb_samples, outSampleRate_,
                                          inRate, AV_ROUND_UP);
    if (needed <= 0 || needed > INT32_MAX / 16) {
        std::printf("av_rescale_rnd error \n");
        return nullptr;
    }
    if (!reserveSamples(static_cast<int>(needed))) {
        std::printf("av_samples_alloc_array_and_samples error \n");
        return nullptr;
    }
    const int converted = swr_convert(resampler_.get(), samples_, samplesCapacity_,
                                      const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (converted <= 0) {
        std::printf("swr_convert error \n");
        return nullptr;
    }
    // A planar format gives each channel its own plane of planeBytes; a packed format has one
    // interleaved plane, so stereo S16 with 1115 converted samples gives one plane of 4460 bytes.
    const bool planar = av_sample_fmt_is_planar(outSampleFormat_) != 0;
    const int planes = planar ? outChannels_ : 1;
    const int planeBytes = av_samples_get_buffer_size(nullptr, planar ? 1 : outChannels_, converted, outSampleFormat_, 1);
    if (planeBytes <= 0) {
        std::printf("av_samples_get_buffer_size error \n");
        return nullptr;
    }
    auto* pcm = new IoBuffer(planeBytes * planes);
    for (int plane = 0; plane < planes; ++plane) pcm->putBytes(samples_[plane], planeBytes);
    pcm->setPts(frame->pts);
    pcm->setDts(frame->pkt_dts);
    return pcm;
}

// A stream may change its channel count, rate or sample format between frames (a broadcast switching
// from stereo to mono): a resampler built for the old input would read planes the frame does not have,
// so it is rebuilt for the frame's own input whenever that differs from what it was built for.
bool AudioDecoder::prepareResampler(const AVFrame& frame, int inRate) {
    // inputLayout returns an owned copy, so every path below either uninitialises it or hands it
    // to resamplerInLayout_.
    AVChannelLayout inLayout = inputLayout(frame);
    const auto inFormat = static_cast<AVSampleFormat>(frame.format);
    if (resampler_ && inRate == resamplerInRate_ && inFormat == resamplerInFormat_ &&
        av_channel_layout_compare(&inLayout, &resamplerInLayout_) == 0) {
        av_channel_layout_uninit(&inLayout);
        return true;
    }
    // The old resampler and its layout go first, so a failed rebuild leaves none, and the next
    // frame tries to build one again.
    resampler_.reset();
    av_channel_layout_uninit(&resamplerInLayout_);
    AVChannelLayout outLayout{};
    av_channel_layout_default(&outLayout, outChannels_);
    SwrContext* created = nullptr;
    const int result = swr_alloc_set_opts2(&created, &outLayout, outSampleFormat_, outSampleRate_, &inLayout, inFormat,
                                           inRate, 0, nullptr);
    av_channel_layout_uninit(&outLayout);
    resampler_.reset(created);
    if (result < 0 || swr_init(resampler_.get()) < 0) {
        std::printf("swr_init error \n");
        resampler_.reset();
        av_channel_layout_uninit(&inLayout);
        return false;
    }
    resamplerInLayout_ = inLayout;  // takes over the copy's allocation
    resamplerInRate_ = inRate;
    resamplerInFormat_ = inFormat;
    return true;
}

bool AudioDecoder::reserveSamples(int samples) {
    // The buffer only grows; a smaller request reuses it, and swr_convert is given the full
    // capacity.
    if (samples <= samplesCapacity_) return true;
    freeSamples();
    int lineSize = 0;
    // One allocation holds every plane, starting at samples_[0], which is why freeSamples frees
    // samples_[0] before the pointer array.
    if (av_samples_alloc_array_and_samples(&samples_, &lineSize, outChannels_, samples, outSampleFormat_, 1) < 0) {
        samples_ = nullptr;
        return false;
    }
    samplesCapacity_ = samples;
    return true;
}

void AudioDecoder::freeSamples() {
    if (samples_ != nullptr) av_freep(&samples_[0]);
    av_freep(&samples_);
    samplesCapacity_ = 0;
}

void AudioDecoder::close() {
    // Extradata is cleared, so setExtradata must be called again before the next open; the other
    // setters' values stay.
    context_.reset();
    resampler_.reset();
    av_channel_layout_uninit(&resamplerInLayout_);
    frame_.reset();
    freeSamples();
    extradata_.clear();
    output_.clear();
}
