#include "relay/RtspPullClient.h"

#include "common/Log.h"
#include "common/UrlForLog.h"
#include "platform/Clock.h"
#include "relay/FFmpegErrorCapture.h"
#include "relay/PullFailureLog.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdio>

RtspPullClient::RtspPullClient(std::string url, bool useTcp, Failed failed, std::string name)
    : url_(url),
      requestUrl_(url),
      name_(name.empty() ? std::move(url) : std::move(name)),
      useTcp_(useTcp),
      failedCall_(std::move(failed)),
      sight_(platform::nowMs()) {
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
    if (thread_.joinable()) thread_.join();
}

int RtspPullClient::interrupted(void* opaque) {
    RtspPullClient& client = *static_cast<RtspPullClient*>(opaque);
    if (client.stopping_) return 1;
    if (client.answerDeadlineMs_ == 0 || platform::nowMs() < client.answerDeadlineMs_) return 0;
    client.answerLimitPassed_ = true;
    return 1;
}

void RtspPullClient::run() {
    AVFormatContext* input = open();
    if (input == nullptr) return;
    const int ended = receive(*input);
    avformat_close_input(&input);
    if (stopping_) return;
    // The session ended on its own and delivers nothing more. It is closed, and the owner told at once,
    // so that the source is asked again rather than left with a client that neither reads nor answers.
    const SourceFailure failure = sessionEndOf(ended);
    if (sight_.mediaCame()) {
        logError("rtsp %s: the session ended: %s", urlForLog(name_).c_str(), failure.forLog().c_str());
    } else {
        logDebug("rtsp %s: the session ended before any media: %s", urlForLog(name_).c_str(),
                 failure.forLog().c_str());
    }
    sessionEnded_.store(true, std::memory_order_release);
    fail(failure);
}

AVFormatContext* RtspPullClient::open() {
    const std::string shown = urlForLog(name_);
    AVFormatContext* input = avformat_alloc_context();
    if (input == nullptr) return nullptr;
    input->interrupt_callback.callback = &RtspPullClient::interrupted;
    input->interrupt_callback.opaque = this;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rtsp_transport", useTcp_ ? "tcp" : "udp", 0);
    av_dict_set_int(&options, "buffer_size", kReceiveBufferBytes, 0);
    av_dict_set_int(&options, "max_delay", kReorderWindowUs, 0);
    av_dict_set(&options, "user_agent", "daro", 0);
    // FFmpeg frees the context itself when the open fails.
    FFmpegErrorCapture errors;
    answerDeadlineMs_ = platform::nowMs() + kAnswerLimitMs;
    const int opened = avformat_open_input(&input, requestUrl_.c_str(), nullptr, &options);
    answerDeadlineMs_ = 0;
    av_dict_free(&options);
    if (opened < 0) {
        if (stopping_) return nullptr;
        std::printf("Failed to get a SDP description from URL \"%s\"\n", urlForLog(url_).c_str());
        std::fflush(stdout);
        failToOpen(openFailureOf(opened, errors.messages(), answerLimitPassed_, kAnswerLimitMs));
        return nullptr;
    }
    // DESCRIBE, SETUP and PLAY are answered; what the session then brings is reported as it comes.
    sight_.answered();
    logDebug("rtsp %s: the source answered its set-up", shown.c_str());
    // Only H.264 and AAC are delivered: a session without either would bring nothing.
    bool deliverable = false;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVCodecID codec = input->streams[i]->codecpar->codec_id;
        deliverable = deliverable || codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_AAC;
    }
    if (!deliverable) {
        if (input->nb_streams == 0) {
            std::printf("This session has no media subsessions (i.e., \"m=\" lines)\n");
            std::fflush(stdout);
        }
        avformat_close_input(&input);
        failToOpen(unreadableSource("its session has no H.264 or AAC track"));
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
    // What FFmpeg could not read of the source while it probed the streams, for the line of a pull that
    // then brings nothing.
    if (!errors.messages().empty()) sight_.complaint(errors.messages().back());
    delivery_.startSession(*input);
    pullfailurelog::opened(name_);
    std::printf("Started playing session\n");
    std::fflush(stdout);
    logDebug("%s...", "Receiving streamed data");
    return input;
}

void RtspPullClient::failToOpen(SourceFailure failure) {
    pullfailurelog::logFailure(pullfailurelog::failed(name_, failure.reason), name_, failure.forLog());
    fail(std::move(failure));
}

void RtspPullClient::fail(SourceFailure failure) {
    failure_ = std::move(failure);
    failed_.store(true, std::memory_order_release);
    if (failedCall_) failedCall_();
}

int RtspPullClient::receive(AVFormatContext& input) {
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) return AVERROR(ENOMEM);
    int result = 0;
    // What FFmpeg says of packets it cannot read (it skips them) is kept for the line of a quiet source.
    FFmpegErrorCapture errors;
    size_t complaints = 0;
    while (!stopping_) {
        result = av_read_frame(&input, packet);
        if (errors.messages().size() > complaints) {
            complaints = errors.messages().size();
            sight_.complaint(errors.messages().back());
        }
        if (result < 0) break;
        const bool usable = delivery_.deliver(*packet, *input.streams[packet->stream_index]);
        sight_.packet(usable, platform::nowMs(), packet->size);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return result;
}
