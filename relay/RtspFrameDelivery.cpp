#include "relay/RtspFrameDelivery.h"

#include "netlib/IoBuffer.h"
#include "relay/AdtsHeader.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <array>

namespace {

const uint8_t kStartCode[] = {0, 0, 0, 1};

// The start code at `at` (3 or 4 bytes long), or 0.
int startCodeLength(const uint8_t* bytes, int length, int at) {
    if (at + 3 <= length && bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 1) return 3;
    if (at + 4 <= length && bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 0 && bytes[at + 3] == 1) return 4;
    return 0;
}

// A bit for every NAL unit type found behind a start code.
int nalUnitTypes(const uint8_t* bytes, int length) {
    int types = 0;
    for (int at = 0; at + 3 < length; ++at) {
        const int start = startCodeLength(bytes, length, at);
        if (start == 0 || at + start >= length) continue;
        types |= 1 << (bytes[at + start] & 0x1F);
        at += start - 1;
    }
    return types;
}

int64_t toMs(int64_t time, const AVStream& stream) { return av_rescale_q(time, stream.time_base, AVRational{1, 1000}); }

}  // namespace

void RtspFrameDelivery::addListener(IoBufferQueue* queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.push_back(queue);
}

void RtspFrameDelivery::removeListener(IoBufferQueue* queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
        if (*it == queue) {
            listeners_.erase(it);
            return;
        }
    }
}

void RtspFrameDelivery::startSession(const AVFormatContext& input) {
    bool sound = false;
    bool pictures = false;
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        const AVCodecID codec = input.streams[i]->codecpar->codec_id;
        sound = sound || codec == AV_CODEC_ID_AAC;
        pictures = pictures || codec == AV_CODEC_ID_H264;
    }
    soundAndPictures_ = sound && pictures;
    lastTimeMs_.assign(input.nb_streams, -1);
}

bool RtspFrameDelivery::deliver(const AVPacket& packet, const AVStream& stream) {
    const AVCodecParameters& parameters = *stream.codecpar;
    // A frame goes out at its decoding time. The first pictures of a source with B-frames have none
    // yet, and no other time would keep the pictures' decoding order: they are dropped (video starts
    // at the next key frame).
    const bool video = parameters.codec_id == AV_CODEC_ID_H264;
    int64_t decoding = packet.dts;
    if (decoding == AV_NOPTS_VALUE && !video) decoding = packet.pts;
    FrameTimes times{-1, -1};
    if (decoding != AV_NOPTS_VALUE) {
        times.decodingMs = toMs(decoding, stream);
        times.presentationMs = packet.pts != AV_NOPTS_VALUE ? toMs(packet.pts, stream) : times.decodingMs;
    }
    // The time of each stream's last packet: the AAC frames after the first of an RTP packet come
    // without a time of their own and follow it by one frame's duration.
    const auto index = static_cast<size_t>(packet.stream_index);
    if (index >= lastTimeMs_.size()) lastTimeMs_.resize(index + 1, -1);  // a stream added while reading
    int64_t& last = lastTimeMs_[index];
    if (times.decodingMs < 0 && last >= 0 && parameters.codec_id == AV_CODEC_ID_AAC && parameters.sample_rate > 0) {
        const int samples = parameters.frame_size > 0 ? parameters.frame_size : 1024;
        times.decodingMs = last + int64_t{samples} * 1000 / parameters.sample_rate;
        times.presentationMs = times.decodingMs;
    }
    if (times.decodingMs < 0 || packet.size <= 0) return false;
    last = times.decodingMs;
    if (video) deliverVideo(packet, stream, times);
    if (parameters.codec_id == AV_CODEC_ID_AAC) deliverAudio(packet, stream, times);
    return true;
}

void RtspFrameDelivery::deliverVideo(const AVPacket& packet, const AVStream& stream, const FrameTimes& times) {
    if (!videoStarted_) {
        // Video starts with a picture that can be decoded alone: an IDR, or units behind parameter sets.
        const int types = nalUnitTypes(packet.data, packet.size);
        if ((types & ((1 << 5) | (1 << 7))) == 0) return;
        videoStarted_ = true;
        // The SDP's sprop-parameter-sets come first when the source does not repeat them in band.
        const AVCodecParameters& parameters = *stream.codecpar;
        if ((types & (1 << 7)) == 0 && parameters.extradata_size > 0 && parameters.extradata[0] != 1) {
            deliverNalUnits(parameters.extradata, parameters.extradata_size, times);
        }
    }
    deliverNalUnits(packet.data, packet.size, times);
}

void RtspFrameDelivery::deliverNalUnits(const uint8_t* bytes, int length, const FrameTimes& times) {
    int at = 0;
    while (at < length && startCodeLength(bytes, length, at) == 0) ++at;
    while (at < length) {
        const int begin = at + startCodeLength(bytes, length, at);
        int end = begin;
        while (end < length && startCodeLength(bytes, length, end) == 0) ++end;
        if (end > begin) push(kStartCode, sizeof(kStartCode), bytes + begin, end - begin, 1, times);
        at = end;
    }
}

void RtspFrameDelivery::deliverAudio(const AVPacket& packet, const AVStream& stream, const FrameTimes& times) {
    if (adtsHeaderLength(packet.data, packet.size) > 0) {
        push(nullptr, 0, packet.data, packet.size, 2, times);
        return;
    }
    const AVCodecParameters& parameters = *stream.codecpar;
    const std::vector<uint8_t> config(parameters.extradata, parameters.extradata + parameters.extradata_size);
    std::array<uint8_t, 7> header{};
    if (!makeAdtsHeader(config, packet.size, header)) return;
    push(header.data(), static_cast<int>(header.size()), packet.data, packet.size, 2, times);
}

void RtspFrameDelivery::push(const uint8_t* prefix, int prefixLength, const uint8_t* bytes, int length, int kind,
                             const FrameTimes& times) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (IoBufferQueue* queue : listeners_) {
        auto* frame = new IoBuffer(prefixLength + length);
        if (prefixLength > 0) frame->putBytes(prefix, prefixLength);
        frame->putBytes(bytes, length);
        frame->setMediaKind(kind);
        frame->setCaptureTime(times.decodingMs);
        frame->setDts(times.decodingMs);
        frame->setPts(times.presentationMs);
        frame->setCodecName(kind == 1 ? "H264" : "AAC");
        queue->push(frame);
    }
}
