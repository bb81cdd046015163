/*
 * Runs one transcoding job through FFStream and counts what happened in a TranscodeRun. execute
 * sets the profile, opens the input and prepares video: a logo filter graph when transcoding with
 * a logo, or an h264_mp4toannexb bitstream filter when copying. It then reads every packet, routes
 * it by stream index to the audio or video path, flushes the audio encoder, and closes the output,
 * input and transcoders. Copied packets and video are rebased to the first delivered packet, video
 * is dropped until a key frame, and the output opens lazily at the first delivery.
 */
#include "tests/relay/driver/TranscodeDriver.h"

#include "netlib/IoBuffer.h"
#include "relay/CameraUrl.h"
#include "relay/FFStream.h"
#include "relay/UrlKind.h"
#include "relay/VideoFilterGraph.h"

#include <chrono>
#include <optional>

namespace relaytest {

namespace {

constexpr AVRational kMilliseconds{1, 1000};

// A missing time stays AV_NOPTS_VALUE instead of being rescaled; for example, 90000 in a 1/90000
// base gives 1000.
int64_t toMs(int64_t time, AVRational timeBase) {
    return time == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(time, timeBase, kMilliseconds);
}

class Driver {
public:
    // resolver_ is declared before stream_, so it is built before stream_ receives a reference to
    // it.
    Driver(const TranscodeJob& job, TranscodeRun& run) : job_(job), run_(run), stream_(resolver_) {}

    // The profile must be set before openInput, and the transcoding flags are read only after it.
    // Flushing and closing still run when prepareVideo fails, and a failed closeOutput counts as a
    // write failure.
    void execute() {
        stream_.profile() = job_.profile;
        // A logo needs decoded pictures, so it rules out copying the video stream.
        if (!job_.logoPath.empty()) stream_.profile().forceVideoTranscoding = true;
        std::string url = job_.input;
        stream_.setUrlKind(classifyUrl(url));
        stream_.setCameraUrl(isCameraUrl(url));
        AVFormatContext* input = stream_.openInput(url, false);
        if (input == nullptr) return;
        run_.inputOpened = true;
        run_.videoTranscoded = stream_.videoTranscoding();
        run_.audioTranscoded = stream_.audioTranscoding();
        if (prepareVideo()) readAll(input);
        if (stream_.audioEncoder() != nullptr && stream_.audioEncoder()->flush()) deliverEncodedAudio();
        if (!stream_.closeOutput()) ++run_.writeFailures;
        stream_.closeInput(input);
        stream_.closeAudioTranscoder();
        stream_.closeVideoTranscoder();
    }

private:
    // A false result means nothing is read. With no video stream, or when transcoding without a
    // logo, there is nothing to set up.
    bool prepareVideo() {
        if (stream_.videoStream() == nullptr) return true;
        if (stream_.videoTranscoding()) {
            if (job_.logoPath.empty()) return true;
            run_.filterBuilt = graph_.init(logoFilterDescription(job_.logoPath, job_.logoX, job_.logoY),
                                           stream_.videoDecoder()->context(), stream_.videoStream()->time_base);
            return run_.filterBuilt;
        }
        // When copying, packets go through h264_mp4toannexb. Failing to find, allocate, configure
        // or initialise the filter stops the job before reading.
        const AVBitStreamFilter* filter = av_bsf_get_by_name("h264_mp4toannexb");
        AVBSFContext* created = nullptr;
        if (filter == nullptr || av_bsf_alloc(filter, &created) < 0) return false;
        annexB_.reset(created);
        return avcodec_parameters_copy(annexB_->par_in, stream_.videoStream()->codecpar) >= 0 &&
               av_bsf_init(annexB_.get()) >= 0;
    }

    // The packet is reused, so it is unreferenced after each read. Packets of other streams are
    // skipped, and a false from a handler ends the loop.
    void readAll(AVFormatContext* input) {
        ffmpeg::Packet packet(av_packet_alloc());
        while (stream_.readPacket(input, packet.get()) >= 0) {
            const bool going = packet->stream_index == stream_.audioStreamIndex()   ? handleAudio(*packet)
                               : packet->stream_index == stream_.videoStreamIndex() ? handleVideo(*packet)
                                                                                    : true;
            av_packet_unref(packet.get());
            if (!going) break;
        }
    }

    // Packet times in milliseconds, pts falling back to dts.
    void toMilliseconds(AVPacket& packet, AVRational timeBase) {
        // The fallback happens before conversion, so both times are rescaled the same way.
        if (packet.pts == AV_NOPTS_VALUE) packet.pts = packet.dts;
        packet.pts = toMs(packet.pts, timeBase);
        packet.dts = toMs(packet.dts, timeBase);
    }

    bool handleAudio(AVPacket& packet) {
        toMilliseconds(packet, stream_.audioStream()->time_base);
        if (!stream_.audioTranscoding()) {
            // The origin is the first audio packet's dts, so that packet is written with dts 0.
            if (!audioOrigin_) audioOrigin_ = packet.dts;
            deliver(packet.data, packet.size, packet.flags, packet.pts - *audioOrigin_, packet.dts - *audioOrigin_, 8);
            return true;
        }
        // Each decoded buffer is owned here and deleted after encoding. Packets the encoder has
        // ready are delivered after each buffer.
        IoBufferQueue& pcm = stream_.audioDecoder()->decode(&packet);
        while (IoBuffer* samples = pcm.pop()) {
            stream_.audioEncoder()->encode(samples->array(), samples->limit());
            delete samples;
            deliverEncodedAudio();
        }
        return true;
    }

    // Encoded audio counts its own time: frames of the encoder's size at its rate.
    void deliverEncodedAudio() {
        AudioEncoder& encoder = *stream_.audioEncoder();
        const int64_t rate = encoder.context()->sample_rate;
        while (IoBuffer* packet = encoder.popPacket()) {
            // The time is taken before adding the frame, so the first packet is at 0. With 1024
            // samples at 44100 Hz, the second is at 1024*1000/44100 = 23 ms.
            const int64_t time = audioSamplesOut_ * 1000 / rate;
            audioSamplesOut_ += encoder.frameSize();
            deliver(packet->array(), packet->limit(), packet->keyFlag(), time, time, 8);
            delete packet;
        }
    }

    bool handleVideo(AVPacket& packet) {
        toMilliseconds(packet, stream_.videoStream()->time_base);
        if (!stream_.videoTranscoding()) return passVideoThrough(packet);
        AVFrame* picture = stream_.videoDecoder()->decode(&packet);
        // A null picture means the decoder has nothing to give yet, which is not an error.
        if (picture == nullptr) return true;
        const int64_t time = picture->best_effort_timestamp;
        ffmpeg::Frame filtered;
        if (run_.filterBuilt) {
            filtered.reset(av_frame_alloc());
            // A filter failure ends reading.
            if (!graph_.feed(picture) || graph_.pull(filtered.get()) < 0) return false;
            picture = filtered.get();
        }
        IoBuffer* encoded = stream_.videoEncoder()->encode(picture);
        // The encoder may hold pictures back. Pictures it does return are counted even if they are
        // then dropped while waiting for a key frame.
        if (encoded == nullptr) return true;
        ++run_.videoFramesEncoded;
        if (!keyFrameSeen_ && encoded->keyFlag() == 0) return true;
        keyFrameSeen_ = true;
        // The picture's time is taken before filtering and used as both pts and dts, rebased to
        // the first delivered picture.
        if (!videoOrigin_) videoOrigin_ = time;
        deliver(encoded->array(), encoded->limit(), encoded->keyFlag(), time - *videoOrigin_, time - *videoOrigin_, 9);
        return true;
    }

    bool passVideoThrough(AVPacket& packet) {
        // The key flag and both times are read before av_bsf_send_packet, because a successful
        // send takes the packet's contents and resets it.
        const bool key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
        if (!keyFrameSeen_ && !key) return true;
        keyFrameSeen_ = true;
        if (!videoOrigin_) videoOrigin_ = packet.dts;
        const int64_t pts = packet.pts - *videoOrigin_;
        const int64_t dts = packet.dts - *videoOrigin_;
        // A packet the filter refuses is dropped, but reading goes on.
        if (av_bsf_send_packet(annexB_.get(), &packet) < 0) return true;
        ffmpeg::Packet annexB(av_packet_alloc());
        while (av_bsf_receive_packet(annexB_.get(), annexB.get()) == 0) {
            // Every filtered packet gets the input packet's key flag and times.
            deliver(annexB->data, annexB->size, key ? 1 : 0, pts, dts, 9);
            av_packet_unref(annexB.get());
        }
        return true;
    }

    // kind 9 counts as video and any other kind as audio.
    void deliver(const uint8_t* bytes, int length, int keyFlag, int64_t pts, int64_t dts, int kind) {
        if (!stream_.outputOpen()) {
            if (!stream_.openOutput(job_.output)) return;  // tried again with the next packet
            run_.outputOpened = true;
        }
        if (!stream_.writePacket(bytes, length, keyFlag, pts, dts, kind)) {
            ++run_.writeFailures;
        } else if (kind == 9) {
            ++run_.videoPacketsWritten;
        } else {
            ++run_.audioPacketsWritten;
        }
    }

    const TranscodeJob& job_;
    TranscodeRun& run_;
    UnavailableCameraResolver resolver_;
    FFStream stream_;
    VideoFilterGraph graph_;
    ffmpeg::BitstreamFilter annexB_;
    // This flag is shared by the copy and transcode paths, since only one runs for a given stream.
    bool keyFrameSeen_ = false;
    std::optional<int64_t> audioOrigin_;
    std::optional<int64_t> videoOrigin_;
    int64_t audioSamplesOut_ = 0;
};

}  // namespace

// The measured time covers all of execute, including opening, flushing and closing.
TranscodeRun runTranscode(const TranscodeJob& job) {
    TranscodeRun run;
    const auto start = std::chrono::steady_clock::now();
    Driver(job, run).execute();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

}  // namespace relaytest
