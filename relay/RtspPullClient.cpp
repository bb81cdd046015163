#include "relay/RtspPullClient.h"

#include "common/Log.h"
#include "common/UrlForLog.h"
#include "netlib/IoBuffer.h"
#include "platform/Clock.h"
#include "relay/AdtsHeader.h"
#include "relay/FFmpegError.h"
#include "relay/PullFailureLog.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <array>
#include <cstdio>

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

RtspPullClient::RtspPullClient(std::string url, bool useTcp)
    : url_(url), requestUrl_(std::move(url)), useTcp_(useTcp), lastDataMs_(platform::nowMs()) {
    const std::string scheme = "rtsp://";
    const size_t schemeAt = url_.find(scheme);
    if (schemeAt == std::string::npos) return;
    const std::string rest = url_.substr(schemeAt + scheme.size());
    const size_t at = rest.find('@');
    if (at == std::string::npos) return;
    const std::string credentials = rest.substr(0, at);
    const size_t colon = credentials.find(':');
    // A user name alone stays in the URL.
    if (colon == std::string::npos) return;
    userName_ = credentials.substr(0, colon);
    password_ = credentials.substr(colon + 1);
    url_ = scheme + rest.substr(at + 1);
}

RtspPullClient::~RtspPullClient() {
    stop();
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.clear();
}

bool RtspPullClient::start() {
    if (!thread_.joinable() && !stopping_) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& error) {
            logError("rtsp client thread create error %d", error.code().value());
        }
    }
    return true;
}

void RtspPullClient::stop() {
    stopping_ = true;
    stopWait_.wake();
    if (thread_.joinable()) thread_.join();
}

void RtspPullClient::addListener(IoBufferQueue* queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.push_back(queue);
}

void RtspPullClient::removeListener(IoBufferQueue* queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
        if (*it == queue) {
            listeners_.erase(it);
            return;
        }
    }
}

int RtspPullClient::interrupted(void* client) { return static_cast<RtspPullClient*>(client)->stopping_ ? 1 : 0; }

bool RtspPullClient::pause(int milliseconds) {
    return stopWait_.sleepUntil(platform::nowMs() + milliseconds, [this] { return stopping_.load(); });
}

void RtspPullClient::run() {
    AVFormatContext* input = describe();
    if (input == nullptr) return;
    receive(*input);
    avformat_close_input(&input);
}

AVFormatContext* RtspPullClient::describe() {
    const std::string shown = urlForLog(url_);
    while (!stopping_) {
        AVFormatContext* input = avformat_alloc_context();
        if (input == nullptr) return nullptr;
        input->interrupt_callback.callback = &RtspPullClient::interrupted;
        input->interrupt_callback.opaque = this;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "rtsp_transport", useTcp_ ? "tcp" : "udp", 0);
        av_dict_set_int(&options, "buffer_size", kReceiveBufferBytes, 0);
        av_dict_set_int(&options, "max_delay", kReorderWindowUs, 0);
        av_dict_set(&options, "user_agent", "daro", 0);
        const int opened = avformat_open_input(&input, requestUrl_.c_str(), nullptr, &options);
        av_dict_free(&options);
        if (opened < 0) {
            if (stopping_) return nullptr;
            pullfailurelog::logFailure(pullfailurelog::failed(requestUrl_), requestUrl_, ffmpegErrorText(opened));
            std::printf("Failed to get a SDP description from URL \"%s\"\n", shown.c_str());
            std::fflush(stdout);
            if (!pause(kDescribeRetryMs)) return nullptr;
            continue;
        }
        if (input->nb_streams == 0) {
            std::printf("This session has no media subsessions (i.e., \"m=\" lines)\n");
            std::fflush(stdout);
            avformat_close_input(&input);
            return nullptr;
        }
        // RTP carries presentation times only. The decoders' delay that FFmpeg learns here lets it give
        // the pictures of a source with B-frames their decoding times, as it does for the other pulls.
        if (avformat_find_stream_info(input, nullptr) < 0) {
            if (stopping_) {
                avformat_close_input(&input);
                return nullptr;
            }
            logWarn("rtsp %s: the streams' parameters could not be probed; B-frames would be out of order",
                    shown.c_str());
        }
        bool sound = false;
        bool pictures = false;
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            const AVCodecParameters& parameters = *input->streams[i]->codecpar;
            std::printf("Setup \"%s/%s\" subsession\n", av_get_media_type_string(parameters.codec_type),
                        avcodec_get_name(parameters.codec_id));
            sound = sound || parameters.codec_id == AV_CODEC_ID_AAC;
            pictures = pictures || parameters.codec_id == AV_CODEC_ID_H264;
        }
        soundAndPictures_ = sound && pictures;
        pullfailurelog::opened(requestUrl_);
        std::printf("Started playing session\n");
        std::fflush(stdout);
        logDebug("%s...", "Receiving streamed data");
        return input;
    }
    return nullptr;
}

void RtspPullClient::receive(AVFormatContext& input) {
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) return;
    // The time of each stream's last packet: the AAC frames after the first of an RTP packet come
    // without a time of their own and follow it by one frame's duration.
    std::vector<int64_t> lastTimeMs(input.nb_streams, -1);
    while (!stopping_) {
        const int result = av_read_frame(&input, packet);
        if (result < 0) break;
        const AVStream& stream = *input.streams[packet->stream_index];
        const AVCodecParameters& parameters = *stream.codecpar;
        // A frame goes out at its decoding time. The first pictures of a source with B-frames have none
        // yet, and no other time would keep the pictures' decoding order: they are dropped (video starts
        // at the next key frame).
        const bool video = parameters.codec_id == AV_CODEC_ID_H264;
        int64_t decoding = packet->dts;
        if (decoding == AV_NOPTS_VALUE && !video) decoding = packet->pts;
        FrameTimes times{-1, -1};
        if (decoding != AV_NOPTS_VALUE) {
            times.decodingMs = toMs(decoding, stream);
            times.presentationMs = packet->pts != AV_NOPTS_VALUE ? toMs(packet->pts, stream) : times.decodingMs;
        }
        int64_t& last = lastTimeMs[static_cast<size_t>(packet->stream_index)];
        if (times.decodingMs < 0 && last >= 0 && parameters.codec_id == AV_CODEC_ID_AAC &&
            parameters.sample_rate > 0) {
            const int samples = parameters.frame_size > 0 ? parameters.frame_size : 1024;
            times.decodingMs = last + samples * 1000 / parameters.sample_rate;
            times.presentationMs = times.decodingMs;
        }
        if (times.decodingMs >= 0 && packet->size > 0) {
            last = times.decodingMs;
            lastDataMs_ = platform::nowMs();
            if (video) deliverVideo(*packet, stream, times);
            if (parameters.codec_id == AV_CODEC_ID_AAC) deliverAudio(*packet, stream, times);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    // A session that ended on its own delivers nothing more; the thread waits for stop.
    stopWait_.sleepUntilStopped([this] { return stopping_.load(); });
}

void RtspPullClient::deliverVideo(const AVPacket& packet, const AVStream& stream, const FrameTimes& times) {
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

void RtspPullClient::deliverNalUnits(const uint8_t* bytes, int length, const FrameTimes& times) {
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

void RtspPullClient::deliverAudio(const AVPacket& packet, const AVStream& stream, const FrameTimes& times) {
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

void RtspPullClient::push(const uint8_t* prefix, int prefixLength, const uint8_t* bytes, int length, int kind,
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
