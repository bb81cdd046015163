/*
 * Turns PCM chunks of any size into encoded audio packets. open makes the codec context, one
 * reusable frame and packet, and a sample FIFO. encode queues PCM in the FIFO and passes each
 * whole frame to encodeFrame, which stamps it and sends it to the codec. drainPackets then
 * collects every ready packet and hands it to queuePacket, which wraps it in an IoBuffer on
 * packets_. flush sends the remainder and then a null frame to empty the codec. samplesSent_
 * carries the running pts across calls until close resets it.
 */
#include "relay/AudioEncoder.h"

#include "common/Log.h"
#include "netlib/IoBuffer.h"
#include "relay/CodecOpening.h"
#include "relay/AdtsHeader.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include <array>

namespace {

// Used before open, or when the codec reports no fixed frame size (frame_size 0); it also sizes
// the FIFO's first allocation and the frame buffer.
constexpr int kDefaultFrameSize = 1024;

}  // namespace

AudioEncoder::AudioEncoder() = default;

AudioEncoder::~AudioEncoder() { close(); }

int AudioEncoder::frameSize() const {
    // An encoder opened with frame_size 1152 gives 1152; one reporting 0 gives 1024.
    return context_ && context_->frame_size > 0 ? context_->frame_size : kDefaultFrameSize;
}

bool AudioEncoder::open() {
    // Sets every field whether or not the context was just made. The old layout is uninitialised
    // before the default one is written. A time base of 1/sampleRate makes pts count samples,
    // matching samplesSent_; a rate of 0 gives 1/1 so the denominator is never zero.
    auto configure = [this](AVCodecContext& context, bool) {
        context.codec_id = codecId_;
        context.codec_type = AVMEDIA_TYPE_AUDIO;
        context.sample_fmt = sampleFormat_;
        context.sample_rate = sampleRate_;
        av_channel_layout_uninit(&context.ch_layout);
        av_channel_layout_default(&context.ch_layout, channels_);
        context.bit_rate = bitRate_;
        context.time_base = AVRational{1, sampleRate_ > 0 ? sampleRate_ : 1};
        return true;
    };
    if (!openCodecContext(context_, codecId_, AVMEDIA_TYPE_AUDIO, CodecRole::kEncoder, configure)) return false;
    const AVCodecContext& context = *context_;
    // An AAC encoder's AudioSpecificConfig sits in extradata after opening. With fewer than 2
    // bytes audioConfig_ stays empty, and queuePacket may fill it from an in-stream ADTS header.
    if (codecId_ == AV_CODEC_ID_AAC && context.extradata_size >= 2) {
        audioConfig_.assign(context.extradata, context.extradata + context.extradata_size);
    }

    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    // av_audio_fifo_write grows the FIFO past this first capacity as needed.
    fifo_.reset(av_audio_fifo_alloc(sampleFormat_, channels_, frameSize()));
    if (!frame_ || !packet_ || !fifo_) return false;
    frame_->format = sampleFormat_;
    frame_->sample_rate = sampleRate_;
    // The buffer is sized for one full frame; the shorter last frame from flush fits within it.
    frame_->nb_samples = frameSize();
    if (av_channel_layout_copy(&frame_->ch_layout, &context.ch_layout) < 0 || av_frame_get_buffer(frame_.get(), 0) < 0) {
        logDebug("Could not setup audio frame");
        return false;
    }
    return true;
}

bool AudioEncoder::encode(const uint8_t* pcm, int length) {
    if (pcm == nullptr || length < 1 || !context_ || !fifo_) return false;
    const bool planar = av_sample_fmt_is_planar(sampleFormat_) != 0;
    const int sampleBytes = av_get_bytes_per_sample(sampleFormat_) * channels_;
    // S16P stereo gives 2*2 = 4 bytes per sample, so length 4100 gives 1025 samples; bytes of an
    // incomplete sample are ignored.
    const int samples = length / sampleBytes;
    std::vector<void*> planes(planar ? channels_ : 1);
    for (size_t plane = 0; plane < planes.size(); ++plane) {
        // Planes lie one after another: for FLTP stereo with 1024 samples, plane 1 starts at byte
        // 1024*4 = 4096. A packed format has one plane at pcm.
        planes[plane] = const_cast<uint8_t*>(pcm) + plane * static_cast<size_t>(samples) * (sampleBytes / channels_);
    }
    // Cleared before any new packet, so the queue holds only this call's packets.
    packets_.clear();
    // A short write resets the whole FIFO, so samples carried over from earlier calls are lost as
    // well.
    if (samples > 0 && av_audio_fifo_write(fifo_.get(), planes.data(), samples) < samples) {
        av_audio_fifo_reset(fifo_.get());
        logError("encoding %s audio failed: %d samples could not be queued", avcodec_get_name(codecId_), samples);
        return false;
    }
    bool produced = false;
    // 300 leftover samples plus 2000 new, with frames of 1024, encode two frames and leave 252 for
    // the next call.
    while (av_audio_fifo_size(fifo_.get()) >= frameSize()) {
        if (!encodeFrame(frameSize(), produced)) {
            av_audio_fifo_reset(fifo_.get());
            logError("encoding %s audio failed; the queued samples are dropped", avcodec_get_name(codecId_));
            return false;
        }
    }
    return produced;
}

bool AudioEncoder::flush() {
    if (!context_ || !fifo_) return false;
    bool produced = false;
    const int left = av_audio_fifo_size(fifo_.get());
    // left is under one frame, because encode has already consumed every whole frame.
    if (left > 0 && !encodeFrame(left, produced)) return false;
    // A null frame puts the codec into draining mode; drainPackets then ends on AVERROR_EOF once
    // the delayed packets are out. The result reports success, not whether any packet came.
    if (avcodec_send_frame(context_.get(), nullptr) < 0) return false;
    return drainPackets(produced);
}

bool AudioEncoder::encodeFrame(int samples, bool& produced) {
    // The codec may still reference the buffers sent last time, so they are made writable (copied
    // if shared) before being overwritten.
    if (av_frame_make_writable(frame_.get()) < 0) return false;
    frame_->nb_samples = samples;
    if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame_->data), samples) < samples) return false;
    // Increasing presentation times for the encoder; the packets keep the caller's times.
    frame_->pts = samplesSent_;
    // Frames of 1024 get pts 0, 1024, 2048, …
    samplesSent_ += samples;
    if (avcodec_send_frame(context_.get(), frame_.get()) < 0) return false;
    // Reset here so the caller's flag reflects only the packets of this frame.
    produced = false;
    return drainPackets(produced);
}

bool AudioEncoder::drainPackets(bool& produced) {
    for (;;) {
        const int result = avcodec_receive_packet(context_.get(), packet_.get());
        // EAGAIN means the codec wants more input; EOF means it is fully drained. Both end the
        // loop as success.
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
        if (result < 0) return false;
        queuePacket(*packet_);
        produced = true;
        // Unref lets packet_ take the next received packet.
        av_packet_unref(packet_.get());
    }
}

void AudioEncoder::queuePacket(const AVPacket& packet) {
    // 7 extra bytes leave room for a prepended ADTS header.
    auto* buffer = new IoBuffer(packet.size + 7);
    buffer->setKeyFlag(packet.flags);
    if (codecId_ == AV_CODEC_ID_AAC) {
        std::array<uint8_t, 7> header{};
        // A packet that already starts with ADTS goes out as it is, and its header fills
        // audioConfig_ once if extradata gave none. Otherwise a header is built from audioConfig_;
        // if that fails, for example with an empty config, the raw packet goes out without one.
        if (adtsHeaderLength(packet.data, packet.size) > 0) {
            if (audioConfig_.empty()) (void)parseAdtsHeader(packet.data, packet.size, audioConfig_);
        } else if (makeAdtsHeader(audioConfig_, packet.size, header)) {
            buffer->putBytes(header.data(), static_cast<int>(header.size()));
        }
    }
    buffer->putBytes(packet.data, packet.size);
    packets_.push(buffer);
}

void AudioEncoder::close() {
    context_.reset();
    frame_.reset();
    packet_.reset();
    fifo_.reset();
    packets_.clear();
    audioConfig_.clear();
    // A reopened encoder starts its pts from 0 again.
    samplesSent_ = 0;
}
