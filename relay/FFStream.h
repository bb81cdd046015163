#pragma once

#include "relay/AudioDecoder.h"
#include "relay/AudioEncoder.h"
#include "relay/CameraResolver.h"
#include "relay/FFmpegPointers.h"
#include "relay/MP4FileConsumer.h"
#include "relay/SourceFailure.h"
#include "relay/TranscodingProfile.h"
#include "relay/VideoDecoder.h"
#include "relay/VideoEncoder.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One job's input and output over FFmpeg, the base of the transfer program's tasks: opens a URL or file
// as input (RTSP transport by URL kind, camera URLs through the resolver, a 5-second stall time-out),
// picks its first video and audio streams, opens the transcoders the profile asks for, opens an output
// (an FFmpeg muxer by file name, "hls" for ".m3u8", the program's own MP4 writer for ".mp4"), writes
// packets with millisecond times and closes everything again.
//
// The thread that owns the task calls everything; the input mutex keeps a packet read and the closing of
// the input apart. The transcoders are closed by closeVideoTranscoder / closeAudioTranscoder after the
// input; the destructor closes neither the input nor the output (an output left open is freed without
// its trailer, an MP4 writer left running still rebuilds its file).
class FFStream {
public:
    // Milliseconds an input may stall in a blocking FFmpeg call before the call is aborted.
    static constexpr int64_t kStallLimitMs = 5000;

    // `resolver` is not owned and outlives the stream.
    explicit FFStream(ICameraResolver& resolver);
    virtual ~FFStream();
    FFStream(const FFStream&) = delete;
    FFStream& operator=(const FFStream&) = delete;

    // ---- what the task sets before opening (its parameters) ----
    TranscodingProfile& profile() { return profile_; }
    void setUrlKind(int kind) { urlKind_ = kind; }
    void setCameraUrl(bool cameraUrl) { cameraUrl_ = cameraUrl; }

    // ---- input ----
    // The input's format context (owned by the caller until closeInput), or null after printing why.
    // `probeOnly` finds the streams and fills the stream information without opening transcoders.
    AVFormatContext* openInput(std::string url, bool probeOnly);
    void closeInput(AVFormatContext* input);
    // Reads the next packet under the input mutex, with a fresh stall window; FFmpeg's result.
    int readPacket(AVFormatContext* input, AVPacket* packet);
    // FFmpeg's interrupt callback of the input: 1 (abort) once a call has stalled for kStallLimitMs, or
    // when the owner no longer wants the input (inputWanted).
    static int interruptCheck(void* stream);

    virtual bool openVideoTranscoder();
    virtual bool openAudioTranscoder();
    virtual void closeVideoTranscoder();
    virtual void closeAudioTranscoder();

    // ---- output ----
    // Opens the output at `path` (its folders made first) with the streams of the input, or of the
    // encoders when transcoding. An H.264 or AAC encoder must have given its parameter sets first.
    [[nodiscard]] bool openOutput(std::string path);
    // One packet with times in milliseconds; kind 9 video (an Annex-B access unit), 8 audio. True with
    // no output open. An ADTS header of an audio frame is dropped for the muxers (the MP4 writer drops
    // it itself).
    bool writePacket(const uint8_t* bytes, int length, int keyFlag, int64_t pts, int64_t dts, int kind);
    // Writes the trailer and closes the output; false when the MP4 writer could not complete its file.
    [[nodiscard]] virtual bool closeOutput();
    bool outputOpen() const { return output_ != nullptr; }

protected:
    // Asked by the interrupt callback while an FFmpeg call on the input waits (on the thread that made
    // the call): false aborts the call at once. The owner may also note there that it is still alive.
    virtual bool inputWanted() { return true; }

public:

    // ---- what openInput found ----
    // Why the last openInput gave null (see SourceFailure); empty after an open that worked.
    const SourceFailure& openFailure() const { return openFailure_; }
    // FFmpeg's error messages during the last open that succeeded (what it could not read of the source
    // while it probed the streams).
    const std::vector<std::string>& openComplaints() const { return openComplaints_; }
    const StreamInformation& streamInformation() const { return information_; }
    AVStream* videoStream() const { return videoStream_; }
    AVStream* audioStream() const { return audioStream_; }
    int videoStreamIndex() const { return videoStreamIndex_; }
    int audioStreamIndex() const { return audioStreamIndex_; }
    bool videoTranscoding() const { return videoTranscoding_; }
    bool audioTranscoding() const { return audioTranscoding_; }
    VideoDecoder* videoDecoder() const { return videoDecoder_.get(); }
    VideoEncoder* videoEncoder() const { return videoEncoder_.get(); }
    AudioDecoder* audioDecoder() const { return audioDecoder_.get(); }
    AudioEncoder* audioEncoder() const { return audioEncoder_.get(); }

private:
    void chooseStreams(AVFormatContext& input, bool probeOnly, bool& failed);
    AVStream* addOutputStream(bool video);
    [[nodiscard]] bool makeVideoExtradataAnnexB(AVStream& stream);
    [[nodiscard]] bool startMp4Writer(const std::string& path);
    // Closes the output without a trailer; false as closeOutput.
    [[nodiscard]] bool abandonOutput();

    ICameraResolver& resolver_;
    TranscodingProfile profile_;
    int urlKind_ = 0;
    bool cameraUrl_ = false;

    std::atomic<int64_t> stallStartMs_{0};  // 0: no call under way
    std::atomic<int64_t> lastCheckMs_{0};
    bool timeoutArmed_ = true;
    bool stalled_ = false;  // the interrupt callback has aborted a call that stalled (the owner's thread)
    std::mutex inputMutex_;

    AVStream* videoStream_ = nullptr;  // of the input, not owned
    AVStream* audioStream_ = nullptr;
    int videoStreamIndex_ = -1;
    int audioStreamIndex_ = -1;
    bool videoTranscoding_ = false;
    bool audioTranscoding_ = false;
    std::unique_ptr<AudioDecoder> audioDecoder_;
    std::unique_ptr<AudioEncoder> audioEncoder_;
    std::unique_ptr<VideoDecoder> videoDecoder_;
    std::unique_ptr<VideoEncoder> videoEncoder_;
    StreamInformation information_;
    SourceFailure openFailure_;
    std::vector<std::string> openComplaints_;

    AVFormatContext* output_ = nullptr;  // owned
    bool headerWritten_ = false;
    AVStream* outputVideo_ = nullptr;  // of output_
    AVStream* outputAudio_ = nullptr;
    std::unique_ptr<relay::MP4FileConsumer> mp4Writer_;
    ffmpeg::Packet outputPacket_;
};
