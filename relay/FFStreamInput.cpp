// FFStream: the input side (opening, stream choice, transcoders, reads).
#include "relay/FFStream.h"

#include "common/Log.h"
#include "common/UrlForLog.h"
#include "platform/Clock.h"
#include "relay/CameraUrl.h"
#include "relay/FFmpegError.h"
#include "relay/FFmpegErrorCapture.h"
#include "relay/UrlKind.h"

#include <algorithm>
#include <cstdio>

namespace {

// The stream's real frame rate, else its average one; 0 when neither is known.
int streamFrameRate(const AVStream& stream) {
    // Integer division truncates: 30000/1001 gives 29. The real rate is used whenever its
    // denominator is nonzero, even if its numerator is 0.
    if (stream.r_frame_rate.den != 0) return stream.r_frame_rate.num / stream.r_frame_rate.den;
    if (stream.avg_frame_rate.den != 0) return stream.avg_frame_rate.num / stream.avg_frame_rate.den;
    return 0;
}

// Zero or negative values, which FFmpeg uses for unknown, take the fallback.
int orDefault(int value, int fallback) { return value > 0 ? value : fallback; }

}  // namespace

// The output packet is allocated once here and reused by every writePacket call.
FFStream::FFStream(ICameraResolver& resolver) : resolver_(resolver), outputPacket_(av_packet_alloc()) {}

FFStream::~FFStream() {
    // The owner closes the output with its trailer; one left open is only let go here.
    (void)abandonOutput();
}

// Steps run in this order: transport options, camera address resolution, reset of the per-input
// state, open, stream search, then stream choice and transcoders. Each failure returns null with
// openFailure_ set, except when the context cannot be allocated, where openFailure_ stays empty.
AVFormatContext* FFStream::openInput(std::string url, bool probeOnly) {
    AVDictionary* options = nullptr;
    // HTTP URLs also get TCP; any other kind gets no transport option, so FFmpeg's default
    // applies.
    if (urlKind_ == kUrlRtspTcp || urlKind_ == kUrlHttp) {
        av_dict_set(&options, "rtsp_transport", "tcp", 0);
    } else if (urlKind_ == kUrlRtspUdp) {
        av_dict_set(&options, "rtsp_transport", "udp", 0);
    }
    openFailure_ = SourceFailure();
    // When the resolver cannot find the camera, no FFmpeg call is made at all.
    if (cameraUrl_ && !resolveCameraUrl(url, resolver_)) {
        logDebug("the camera address of %s could not be found; the input is not opened", urlForLog(url).c_str());
        openFailure_.reason = "the camera's address could not be found";
        av_dict_free(&options);
        return nullptr;
    }
    // FFmpeg reads max_delay in microseconds, so this is 5 seconds.
    av_dict_set(&options, "max_delay", "5000000", 0);

    // A task may read several inputs one after the other.
    videoStream_ = nullptr;
    audioStream_ = nullptr;
    videoStreamIndex_ = -1;
    audioStreamIndex_ = -1;
    videoTranscoding_ = false;
    audioTranscoding_ = false;
    // Clears the previous input's stall clock and flag so that an earlier abort does not carry
    // over into this open or its failure reason.
    stallStartMs_ = 0;
    lastCheckMs_ = 0;
    timeoutArmed_ = true;
    stalled_ = false;
    AVFormatContext* input = avformat_alloc_context();
    if (input == nullptr) {
        av_dict_free(&options);
        return nullptr;
    }
    // The callback is installed before avformat_open_input so that a connect or probe that stalls
    // can be aborted.
    input->interrupt_callback.callback = &FFStream::interruptCheck;
    input->interrupt_callback.opaque = this;
    // On failure FFmpeg frees the context itself.
    FFmpegErrorCapture errors;
    const int opened = avformat_open_input(&input, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
        openFailure_ = openFailureOf(opened, errors.messages(), stalled_, kStallLimitMs);
        std::printf("avformat_open_input error %s\n", urlForLog(url).c_str());
        std::fflush(stdout);
        return nullptr;
    }
    if (const int found = avformat_find_stream_info(input, nullptr); found < 0) {
        // A stall gives for example "no media within 5 s" (5000 / 1000); any other error names
        // FFmpeg's error text.
        openFailure_ = stalled_ ? SourceFailure{"no media within " + std::to_string(kStallLimitMs / 1000) + " s", ""}
                                : unreadableSource("its streams could not be found: " + ffmpegErrorText(found));
        std::printf("avformat_find_stream_info error %s\n", urlForLog(url).c_str());
        std::fflush(stdout);
        closeInput(input);
        return nullptr;
    }
    openComplaints_ = errors.messages();
    // Example: 2,048,000 bit/s is stored as 2000.
    information_.bitRate = input->bit_rate / 1024;
    // FFmpeg's duration is in microseconds, so 90,000,000 becomes 90,000 ms; an unknown duration
    // becomes 0.
    information_.durationMs = input->duration == AV_NOPTS_VALUE ? 0 : input->duration / 1000;

    bool failed = false;
    chooseStreams(*input, probeOnly, failed);
    // Transcoders that opened before the failure are not closed here; closeVideoTranscoder and
    // closeAudioTranscoder release them.
    if (failed) {
        openFailure_.reason = "a transcoder for its media could not be opened";
        closeInput(input);
        return nullptr;
    }
    return input;
}

// Keeps the first video and the first audio stream, skipping MJPEG streams. Video is transcoded
// when it is not H.264 or the profile asks for it; audio when it is not AAC or aTransfer is set.
// With probeOnly, only the stream information is filled in.
void FFStream::chooseStreams(AVFormatContext& input, bool probeOnly, bool& failed) {
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        AVStream* stream = input.streams[i];
        const AVCodecParameters& parameters = *stream->codecpar;
        // A cover picture of an audio file is no video.
        if (parameters.codec_id == AV_CODEC_ID_MJPEG) continue;
        if (parameters.codec_type == AVMEDIA_TYPE_VIDEO && videoStream_ == nullptr) {
            videoStream_ = stream;
            videoStreamIndex_ = static_cast<int>(i);
            if (!probeOnly &&
                (parameters.codec_id != AV_CODEC_ID_H264 || profile_.vTransfer || profile_.forceVideoTranscoding)) {
                // The qualified call bypasses virtual dispatch, so a subclass override is not used
                // here.
                if (!FFStream::openVideoTranscoder()) {
                    logError("Open video transcoder error");
                    failed = true;
                    return;
                }
                videoTranscoding_ = true;
            }
            // Filled in even with probeOnly, from the input's parameters rather than the
            // encoder's.
            information_.frameRate = streamFrameRate(*stream);
            information_.width = parameters.width;
            information_.height = parameters.height;
        } else if (parameters.codec_type == AVMEDIA_TYPE_AUDIO && audioStream_ == nullptr) {
            audioStream_ = stream;
            audioStreamIndex_ = static_cast<int>(i);
            if (!probeOnly && (parameters.codec_id != AV_CODEC_ID_AAC || profile_.aTransfer)) {
                if (!FFStream::openAudioTranscoder()) {
                    logError("Open audio transcoder error");
                    failed = true;
                    return;
                }
                audioTranscoding_ = true;
            }
            information_.sampleRate = parameters.sample_rate;
            information_.channels = parameters.ch_layout.nb_channels;
        }
    }
}

// Waits for any readPacket in progress. Afterwards the caller's pointer no longer refers to a live
// context.
void FFStream::closeInput(AVFormatContext* input) {
    std::lock_guard<std::mutex> lock(inputMutex_);
    avformat_close_input(&input);
}

int FFStream::readPacket(AVFormatContext* input, AVPacket* packet) {
    std::lock_guard<std::mutex> lock(inputMutex_);
    // Each read starts a fresh stall window, so the limit applies to a single read and not to the
    // whole stream.
    stallStartMs_ = platform::nowMs();
    return av_read_frame(input, packet);
}

// Runs on the thread making the FFmpeg call. During open, stallStartMs_ is 0, so the first check
// starts the window and it is not renewed until readPacket; the open and the stream search
// therefore share one window. Example: start 1000, check at 6001 gives 5001 > 5000, so the call
// aborts.
int FFStream::interruptCheck(void* opaque) {
    FFStream& stream = *static_cast<FFStream*>(opaque);
    // An unwanted input aborts without setting stalled_, so the failure is not reported as a
    // stall.
    if (!stream.inputWanted()) return 1;
    const int64_t now = platform::nowMs();
    if (stream.stallStartMs_ == 0) stream.stallStartMs_ = now;
    stream.lastCheckMs_ = now;
    if (now - stream.stallStartMs_ > kStallLimitMs && stream.timeoutArmed_) {
        // Resetting the start lets the next call on this input get a new window.
        stream.stallStartMs_ = 0;
        stream.stalled_ = true;
        return 1;
    }
    return 0;
}

// The decoder opens first because its context supplies the encoder's source format and size. With
// vTransfer the profile gives size, rate, bit rate and GOP; otherwise the source's values are
// kept.
bool FFStream::openVideoTranscoder() {
    const AVCodecParameters& input = *videoStream_->codecpar;
    auto decoder = std::make_unique<VideoDecoder>();
    decoder->setCodecId(input.codec_id);
    // On failure, videoDecoder_ keeps whatever it held before.
    if (decoder->copyContext(&input) < 0 || !decoder->open()) return false;
    videoDecoder_ = std::move(decoder);
    const AVCodecContext& decoding = *videoDecoder_->context();

    auto encoder = std::make_unique<VideoEncoder>();
    if (profile_.videoCodecName == "H264") {
        encoder->setCodecId(AV_CODEC_ID_H264);
    } else if (profile_.videoCodecName == "MJPEG") {
        encoder->setCodecId(AV_CODEC_ID_MJPEG);
    } else {
        // Only "H264" and "MJPEG" are accepted. The decoder opened above is kept.
        logWarn("can't support encoder %s", profile_.videoCodecName.c_str());
        return false;
    }
    encoder->setDestinationPixelFormat(AV_PIX_FMT_YUVJ420P);
    encoder->setSourcePixelFormat(decoding.pix_fmt);
    encoder->setSourceWidth(decoding.width);
    encoder->setSourceHeight(decoding.height);
    if (profile_.vTransfer) {
        encoder->setDestinationWidth(profile_.width);
        encoder->setDestinationHeight(profile_.height);
        encoder->setFrameRate(profile_.frameRate);
        encoder->setBitRate(profile_.vBitRate);
        encoder->setGop(profile_.gop);
    } else {
        encoder->setDestinationWidth(decoding.width);
        encoder->setDestinationHeight(decoding.height);
        encoder->setFrameRate(streamFrameRate(*videoStream_));
        // Example: bit_rate 2,000,000 and tolerance 1,000,000 give 1,000,000.
        encoder->setBitRate(std::min<int64_t>(decoding.bit_rate, decoding.bit_rate_tolerance));
        encoder->setGop(decoding.gop_size);
    }
    if (!encoder->open()) return false;  // the decoder stays until closeVideoTranscoder
    videoEncoder_ = std::move(encoder);
    return true;
}

// Example: a 48000 Hz stereo input with aTransfer, profile sampleRate 0 and channel 1 gives 48000
// Hz mono. The decoder resamples to the rate, channel count and sample format the encoder takes.
bool FFStream::openAudioTranscoder() {
    const AVCodecParameters& input = *audioStream_->codecpar;
    const bool aac = profile_.audioCodecName == "AAC";
    const bool mp3 = profile_.audioCodecName == "MP3";
    // The encoders' own sample formats: the native AAC encoder takes planar float only.
    const AVSampleFormat format = aac ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16P;
    const int inputRate = orDefault(input.sample_rate, 44100);
    const int inputChannels = orDefault(input.ch_layout.nb_channels, 2);
    const int rate = profile_.aTransfer ? orDefault(profile_.sampleRate, inputRate) : inputRate;
    const int channels = profile_.aTransfer ? orDefault(profile_.channel, inputChannels) : inputChannels;

    auto decoder = std::make_unique<AudioDecoder>();
    decoder->setCodecId(input.codec_id);
    if (decoder->copyContext(&input) < 0) return false;
    decoder->setOutSampleRate(rate);
    decoder->setOutChannels(channels);
    decoder->setOutSampleFormat(format);
    if (!decoder->open()) return false;
    audioDecoder_ = std::move(decoder);

    auto encoder = std::make_unique<AudioEncoder>();
    // Any name other than "AAC" or "MP3" gives AV_CODEC_ID_NONE, while the S16P format is still
    // chosen.
    encoder->setCodecId(aac ? AV_CODEC_ID_AAC : mp3 ? AV_CODEC_ID_MP3 : AV_CODEC_ID_NONE);
    encoder->setSampleFormat(format);
    encoder->setSampleRate(rate);
    encoder->setChannels(channels);
    if (profile_.aTransfer) {
        encoder->setBitRate(profile_.aBitRate);
    } else {
        // An unknown input bit rate (0) falls back to 128,000.
        encoder->setBitRate(input.bit_rate > 0 ? input.bit_rate : 128000);
    }
    if (!encoder->open()) return false;
    audioEncoder_ = std::move(encoder);
    return true;
}

// The encoder closes before the decoder, and the transcoding flag is cleared so later writes take
// the copy path.
void FFStream::closeVideoTranscoder() {
    if (videoEncoder_) videoEncoder_->close();
    videoEncoder_.reset();
    if (videoDecoder_) videoDecoder_->close();
    videoDecoder_.reset();
    videoTranscoding_ = false;
}

void FFStream::closeAudioTranscoder() {
    if (audioEncoder_) audioEncoder_->close();
    audioEncoder_.reset();
    if (audioDecoder_) audioDecoder_->close();
    audioDecoder_.reset();
    audioTranscoding_ = false;
}
