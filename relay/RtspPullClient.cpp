#include "relay/RtspPullClient.h"

#include "common/Log.h"
#include "common/UrlForLog.h"
#include "platform/Clock.h"
#include "relay/FFmpegError.h"
#include "relay/PullFailureLog.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdio>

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

RtspPullClient::~RtspPullClient() { stop(); }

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
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            const AVCodecParameters& parameters = *input->streams[i]->codecpar;
            std::printf("Setup \"%s/%s\" subsession\n", av_get_media_type_string(parameters.codec_type),
                        avcodec_get_name(parameters.codec_id));
        }
        delivery_.startSession(*input);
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
    while (!stopping_) {
        const int result = av_read_frame(&input, packet);
        if (result < 0) break;
        if (delivery_.deliver(*packet, *input.streams[packet->stream_index])) lastDataMs_ = platform::nowMs();
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    // A session that ended on its own delivers nothing more; the thread waits for stop.
    stopWait_.sleepUntilStopped([this] { return stopping_.load(); });
}
