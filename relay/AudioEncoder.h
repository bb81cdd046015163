#pragma once

#include "netlib/IoBufferQueue.h"
#include "relay/FFmpegPointers.h"

#include <cstdint>
#include <vector>

class IoBuffer;

// Encodes PCM of any chunk size to AAC or MP3. The PCM is in the encoder's sample format (AAC: FLTP,
// MP3: S16P; planar data plane after plane, as AudioDecoder delivers it). Samples wait in a FIFO until
// a whole frame is there, so leftovers carry over to the next call. AAC packets leave with a 7-byte ADTS
// header made from the AudioSpecificConfig, which the encoder gives at open.
//
// One thread uses an object: construct, set the fields, open, encode (and flush at the end), close.
class AudioEncoder {
public:
    AudioEncoder();
    ~AudioEncoder();
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;

    void setCodecId(AVCodecID id) { codecId_ = id; }
    void setSampleFormat(AVSampleFormat format) { sampleFormat_ = format; }
    void setSampleRate(int rate) { sampleRate_ = rate; }
    void setChannels(int channels) { channels_ = channels; }
    void setBitRate(int64_t bitRate) { bitRate_ = bitRate; }

    [[nodiscard]] bool open();
    // Adds `length` bytes of PCM and encodes every whole frame; the packets of this call (those of the
    // previous call are dropped) wait for popPacket. True when the last frame encoded in this call gave
    // a packet; false with no whole frame, or on an error (which also empties the FIFO).
    bool encode(const uint8_t* pcm, int length);
    // At the end of the stream: encodes what is left in the FIFO as a last, shorter frame and drains the
    // encoder's delay into the queue. The encoder takes no more samples afterwards.
    bool flush();
    // The next packet (the caller deletes it), or null.
    IoBuffer* popPacket() { return packets_.pop(); }
    int queuedPackets() const { return packets_.size(); }
    // Samples per frame of the open encoder; 1024 before open.
    int frameSize() const;
    AVCodecID codecId() const { return codecId_; }
    AVCodecContext* context() const { return context_.get(); }
    // The AudioSpecificConfig of an AAC encoder; empty before open and for MP3.
    const std::vector<uint8_t>& audioConfig() const { return audioConfig_; }
    void close();

private:
    [[nodiscard]] bool encodeFrame(int samples, bool& produced);
    [[nodiscard]] bool drainPackets(bool& produced);
    void queuePacket(const AVPacket& packet);

    AVCodecID codecId_ = AV_CODEC_ID_NONE;
    AVSampleFormat sampleFormat_ = AV_SAMPLE_FMT_S16;
    int sampleRate_ = 44100;
    int channels_ = 2;
    int64_t bitRate_ = 64000;
    ffmpeg::CodecContext context_;
    ffmpeg::Frame frame_;
    ffmpeg::Packet packet_;
    ffmpeg::AudioFifo fifo_;
    int64_t samplesSent_ = 0;  // the next frame's pts, in samples
    IoBufferQueue packets_;
    std::vector<uint8_t> audioConfig_;
};
