// FFStream: the output side (FFmpeg muxers, the hls muxer, the MP4 writer) and packet writing.
#include "relay/FFStream.h"

#include "common/Log.h"
#include "common/ServerUtil.h"
#include "media/H264Frame.h"
#include "media/MessageTypes.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoBufferQueue.h"
#include "relay/AdtsHeader.h"

#include <cstdio>
#include <cstring>

namespace {

// Every output stream starts with this time base; writePacket rescales to each stream's actual
// base, which a muxer may change when it writes the header.
constexpr AVRational kMilliseconds{1, 1000};
// Samples per channel in one AAC frame; used when the parameters give no frame size.
constexpr int kDefaultAacFrameSize = 1024;

// Replaces the parameters' extra data with a padded copy of `bytes`.
bool setExtradata(AVCodecParameters& parameters, const uint8_t* bytes, size_t length) {
    // The old data is freed first, so after an allocation failure the parameters hold no extra
    // data, with size 0.
    av_freep(&parameters.extradata);
    parameters.extradata_size = 0;
    // av_mallocz zeroes the padding FFmpeg requires after extra data.
    parameters.extradata = static_cast<uint8_t*>(av_mallocz(length + AV_INPUT_BUFFER_PADDING_SIZE));
    if (parameters.extradata == nullptr) return false;
    std::memcpy(parameters.extradata, bytes, length);
    parameters.extradata_size = static_cast<int>(length);
    return true;
}

// Takes the encoder's parameters when transcoding, otherwise copies the input stream's parameters
// unchanged.
bool copyParameters(AVCodecParameters& to, const AVCodecContext* encoder, const AVCodecParameters& input) {
    const int result = encoder != nullptr ? avcodec_parameters_from_context(&to, encoder)
                                          : avcodec_parameters_copy(&to, &input);
    if (result < 0) {
        std::fprintf(stderr, "Failed to copy context from input to output stream codec context\n");
        return false;
    }
    return true;
}

// Copies the bytes from the start of the array up to the buffer's limit.
std::vector<uint8_t> bytesOf(const IoBuffer& buffer) {
    return std::vector<uint8_t>(buffer.array(), buffer.array() + buffer.limit());
}

}  // namespace

// The kind is chosen by searching the name, not by checking its suffix: "a.mp4.ts" counts as MP4.
// Any failure after the context exists tears everything down through abandonOutput.
bool FFStream::openOutput(std::string path) {
    const size_t slash = path.rfind('/');
    // A path without a slash has no folders to make and is written relative to the working
    // directory.
    if (slash != std::string::npos) ServerUtil::createDirectories(path.substr(0, slash));
    const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
    const bool playlist = fileName.find(".m3u8") != std::string::npos;
    const bool mp4 = !playlist && fileName.find(".mp4") != std::string::npos;

    AVDictionary* muxerOptions = nullptr;
    if (playlist) {
        // The hls muxer is named explicitly rather than guessed from the file name.
        if (avformat_alloc_output_context2(&output_, nullptr, "hls", path.c_str()) < 0) return false;
        // Ten-second segments, every one of them listed.
        av_dict_set(&muxerOptions, "hls_time", "10", 0);
        av_dict_set(&muxerOptions, "hls_list_size", "0", 0);
    } else if (avformat_alloc_output_context2(&output_, nullptr, nullptr, path.c_str()) < 0 || output_ == nullptr) {
        output_ = nullptr;
        return false;
    }
    // For ".mp4" the context only carries the streams' parameters to the MP4 writer: no file of its own.
    const bool ownFile = !playlist && !mp4 && (output_->oformat->flags & AVFMT_NOFILE) == 0;
    bool opened = !ownFile || avio_open(&output_->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0;
    // Each chosen input stream gets an output stream; a missing video or audio input simply has
    // none.
    if (opened && videoStream_ != nullptr) opened = (outputVideo_ = addOutputStream(true)) != nullptr;
    if (opened && audioStream_ != nullptr) opened = (outputAudio_ = addOutputStream(false)) != nullptr;
    if (opened && !mp4) {
        // Options the muxer did not use are left in muxerOptions and freed just below.
        opened = avformat_write_header(output_, &muxerOptions) >= 0;
        // Records that the header was written so that closeOutput writes a trailer only after one.
        headerWritten_ = opened;
    }
    av_dict_free(&muxerOptions);
    // Started last because the writer takes its SPS, PPS and audio configuration from the streams'
    // extra data.
    if (opened && mp4) opened = startMp4Writer(path);
    if (!opened) (void)abandonOutput();
    return opened;
}

// Fills in an output stream's parameters from the encoder or the input, adds the encoder's
// parameter sets or audio configuration as extra data, and converts H.264 extra data to Annex-B.
// It also clears the codec tag and sets the millisecond time base.
AVStream* FFStream::addOutputStream(bool video) {
    AVStream* stream = avformat_new_stream(output_, nullptr);
    if (stream == nullptr) return nullptr;
    AVCodecParameters& parameters = *stream->codecpar;
    if (video) {
        if (!copyParameters(parameters, videoEncoder_ ? videoEncoder_->context() : nullptr, *videoStream_->codecpar)) {
            return nullptr;
        }
        if (videoEncoder_ && videoEncoder_->codecId() == AV_CODEC_ID_H264) {
            // The encoder's SPS and PPS come with its first key frame.
            const std::vector<uint8_t>& sets = videoEncoder_->parameterSets();
            // Until the encoder has produced its parameter sets, no stream is made, so openOutput
            // fails.
            if (sets.empty() || !setExtradata(parameters, sets.data(), sets.size())) return nullptr;
        }
        // The H.264 packets written are Annex-B: so is the extra data, whatever the muxer.
        if (parameters.codec_id == AV_CODEC_ID_H264 && !makeVideoExtradataAnnexB(*stream)) return nullptr;
    } else {
        if (!copyParameters(parameters, audioEncoder_ ? audioEncoder_->context() : nullptr, *audioStream_->codecpar)) {
            return nullptr;
        }
        if (audioEncoder_ && audioEncoder_->codecId() == AV_CODEC_ID_AAC) {
            const std::vector<uint8_t>& config = audioEncoder_->audioConfig();
            if (config.empty() || !setExtradata(parameters, config.data(), config.size())) return nullptr;
        }
        // AAC with no known frame size gets 1024, which the MP4 writer also uses as its sample
        // duration.
        if (parameters.codec_id == AV_CODEC_ID_AAC && parameters.frame_size <= 0) {
            parameters.frame_size = kDefaultAacFrameSize;
        }
    }
    // Clearing the input's tag lets the output muxer choose a tag that fits its own container.
    parameters.codec_tag = 0;
    stream->time_base = kMilliseconds;
    return stream;
}

// Converts avcC-style extra data to Annex-B by running the h264_mp4toannexb filter's
// initialisation, which writes the converted extra data into par_out.
bool FFStream::makeVideoExtradataAnnexB(AVStream& stream) {
    AVCodecParameters& parameters = *stream.codecpar;
    // Annex-B extra data starts with a start code; an avcC record starts with its version, 1.
    if (parameters.extradata_size == 0 || parameters.extradata[0] != 1) return true;
    const AVBitStreamFilter* filter = av_bsf_get_by_name("h264_mp4toannexb");
    AVBSFContext* created = nullptr;
    if (filter == nullptr || av_bsf_alloc(filter, &created) < 0) return false;
    ffmpeg::BitstreamFilter context(created);
    if (avcodec_parameters_copy(context->par_in, &parameters) < 0 || av_bsf_init(context.get()) < 0) return false;
    const AVCodecParameters& converted = *context->par_out;
    return setExtradata(parameters, converted.extradata, static_cast<size_t>(converted.extradata_size));
}

bool FFStream::startMp4Writer(const std::string& path) {
    auto writer = std::make_unique<relay::MP4FileConsumer>(path);
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
    std::vector<uint8_t> audioConfig;
    if (outputAudio_ != nullptr) {
        const AVCodecParameters& audio = *outputAudio_->codecpar;
        // Example: an AAC frame of 1024 samples with a time scale of 48000 lasts about 21.3 ms.
        writer->setAudioSampleDuration(audio.frame_size > 0 ? audio.frame_size : kDefaultAacFrameSize);
        writer->setAudioTimeScale(audio.sample_rate);
        audioConfig.assign(audio.extradata, audio.extradata + audio.extradata_size);
    }
    if (outputVideo_ != nullptr) {
        const AVCodecParameters& video = *outputVideo_->codecpar;
        H264Frame parser;
        IoBufferQueue units;
        // The extra data is already Annex-B at this point, so splitting it into NAL units yields
        // the SPS and PPS. Either one may be missing, leaving its vector empty.
        parser.splitNalUnits(video.extradata, video.extradata_size, units);
        if (parser.spsSeen) sps = bytesOf(parser.sps);
        if (parser.ppsSeen) pps = bytesOf(parser.pps);
    }
    if (!writer->start(sps, pps, audioConfig)) return false;
    mp4Writer_ = std::move(writer);
    return true;
}

// Both the MP4 path and the muxer path take the caller's millisecond times. Kinds other than video
// and audio, or a kind with no output stream, return false on the muxer path.
bool FFStream::writePacket(const uint8_t* bytes, int length, int keyFlag, int64_t pts, int64_t dts, int kind) {
    if (output_ == nullptr) return true;
    if (bytes == nullptr || length <= 0) return false;
    if (mp4Writer_) {
        // The bytes are copied into a new buffer, with any ADTS header left in place for the MP4
        // writer.
        auto* packet = new IoBuffer(length);
        packet->putBytes(bytes, length);
        packet->setPts(pts);
        packet->setDts(dts);
        packet->setKeyFlag(keyFlag);
        // Media kind 1 is video, 2 is audio and 0 is anything else.
        packet->setMediaKind(kind == MessageType::kAudio ? 2 : kind == MessageType::kVideo ? 1 : 0);
        mp4Writer_->push(packet);
        return true;
    }
    AVStream* stream = kind == MessageType::kVideo   ? outputVideo_
                       : kind == MessageType::kAudio ? outputAudio_
                                                     : nullptr;
    // Example: a 200-byte audio frame with a 7-byte ADTS header is written as its last 193 bytes.
    const int header = kind == MessageType::kAudio ? adtsHeaderLength(bytes, length) : 0;
    if (stream != nullptr) {
        AVPacket& packet = *outputPacket_;
        // Clears the fields left from the previous write before the packet is filled again.
        av_packet_unref(&packet);
        // Not reference-counted: the muxer copies the bytes it keeps.
        packet.data = const_cast<uint8_t*>(bytes) + header;
        packet.size = length - header;
        packet.flags = keyFlag != 0 ? AV_PKT_FLAG_KEY : 0;
        // Example: pts 1500 ms in a 1/90000 time base becomes 135000.
        packet.pts = av_rescale_q(pts, kMilliseconds, stream->time_base);
        packet.dts = av_rescale_q(dts, kMilliseconds, stream->time_base);
        packet.duration = 0;
        packet.pos = -1;
        packet.stream_index = stream->index;
        if (av_interleaved_write_frame(output_, &packet) >= 0) return true;
    }
    logDebug("write error type = %d", kind);
    return false;
}

// The trailer is written only if the header was. The result is the MP4 writer's close result, or
// true when there is none.
bool FFStream::closeOutput() {
    if (output_ != nullptr && headerWritten_) av_write_trailer(output_);
    // Closing the MP4 writer rebuilds its file.
    return abandonOutput();
}

// Closes only the I/O context opened for muxers without AVFMT_NOFILE, frees the context and clears
// the stream pointers. It then closes the MP4 writer and returns whether the writer completed its
// file.
bool FFStream::abandonOutput() {
    if (output_ != nullptr) {
        // For ".mp4" and ".m3u8", pb was never opened here, so it is not closed here.
        if (output_->pb != nullptr && (output_->oformat->flags & AVFMT_NOFILE) == 0) avio_closep(&output_->pb);
        avformat_free_context(output_);
        output_ = nullptr;
    }
    headerWritten_ = false;
    outputVideo_ = nullptr;
    outputAudio_ = nullptr;
    if (!mp4Writer_) return true;
    const bool complete = mp4Writer_->close();
    mp4Writer_.reset();
    return complete;
}
