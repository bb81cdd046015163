// Transfer: the job thread of the file and network jobs (types 1, 2 and 4 to 8): reads each input through
// FFStream, cuts it by time, transcodes where asked, and writes an output file, split pieces, media records
// to the server or thumbnail pictures, then the thumbnails of a finished output and their description.
#include "relay/Transfer.h"

#include "common/JsonText.h"
#include "common/Log.h"
#include "common/UrlForLog.h"
#include "media/MessageTypes.h"
#include "platform/Clock.h"
#include "relay/FFmpegErrorCapture.h"
#include "relay/PacketTimes.h"
#include "relay/ParameterSetCapture.h"
#include "relay/PieceCut.h"
#include "relay/PullFailureLog.h"
#include "relay/UrlKind.h"

#include <json/value.h>

#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdio>
#include <optional>

namespace {

constexpr int kReadRetries = 100;
constexpr int64_t kPacingLeadMs = 20;
constexpr int64_t kUnset = INT64_MIN;
// splitPlayItemLive: at most this many packets of the next piece wait for the audio of the piece before
// to pass its end; more (audio that has stopped) ends the piece before anyway.
constexpr size_t kMaxHeldPackets = 512;

// RTP carries presentation times only: FFmpeg guesses the pictures' decoding times of such an input.
bool decodingTimesGuessed(const AVFormatContext& input) {
    const char* format = input.iformat != nullptr ? input.iformat->name : "";
    return std::strcmp(format, "rtsp") == 0 || std::strcmp(format, "sdp") == 0 || std::strcmp(format, "rtp") == 0;
}

std::string extensionOf(const std::string& path) {
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? "" : path.substr(dot + 1);
}

std::string hoursMinutesSeconds(int64_t ms) {
    const int64_t seconds = ms / 1000;
    char text[32];
    std::snprintf(text, sizeof(text), "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds % 3600 / 60), static_cast<long long>(seconds % 60));
    return text;
}

}  // namespace

// One pass of the job thread over the inputs of one kind of job: the per-input and per-pass state.
class Transfer::JobRun {
public:
    JobRun(Transfer& task, TransferTaskType kind) : task_(task), kind_(kind), p_(task.parameters_) {}

    void run();

private:
    bool cutsFile() const { return task_.parameters_.urlKind == kUrlFileOrOther; }
    // Split pieces of a file, which must join their neighbours: one piece a job (StartSplit), or an
    // item's pieces one after another (splitPlayItemLive).
    bool cutsPiece() const {
        return (kind_ == TransferTaskType::StartSplit || kind_ == TransferTaskType::SplitPlayItemLive) && cutsFile();
    }
    bool writesFile() const {
        return kind_ == TransferTaskType::SplitPlayItemLive || kind_ == TransferTaskType::StartSplit ||
               kind_ == TransferTaskType::M3U8Split || kind_ == TransferTaskType::Transfer ||
               kind_ == TransferTaskType::Combine;
    }
    bool prepareInput(size_t item);
    bool openInput();
    void placeInput();
    void readInput();
    bool handlePacket(AVPacket& packet);
    bool openOrSplitOutput();
    void failOutput();
    // Applies the start, end and clip rules of a file input; false drops the packet.
    bool withinRange(bool& endInput);
    // Where the piece that starts at `startMs` ends (0: with the file).
    int64_t pieceEndAfter(int64_t startMs) const;
    // The cut of the piece after the current one, when the job cuts one.
    void prepareNextPiece();
    // The cut that takes the packet: the current piece's or, past its end, the next piece's; null drops
    // it (and ends the input past the job's last piece).
    PieceCut* pieceFor(bool video, int64_t pts, bool key);
    // splitPlayItemLive: closes the current piece, lists it, and opens the next one with the packets held
    // for it.
    void nextPiece();
    // Writes a packet of the piece that took it, holding it while that piece is the next one.
    bool write(const uint8_t* bytes, int length, bool key, int64_t pts, int64_t dts, int kind);
    bool handleAudio(AVPacket& packet);
    bool handleVideo(AVPacket& packet);
    // Video times of inputs other than split pieces: relative to the first key frame, or corrected.
    void retimeVideo(AVPacket& packet);
    // The encoder's packet for this input packet into bytes, length and key; false when none came.
    bool transcodeVideo(AVPacket& packet, const uint8_t*& bytes, int& length, bool& key);
    bool deliverVideo(const uint8_t* bytes, int length, bool key, int64_t pts, int64_t dts, int64_t compositionMs);
    void pace(int64_t& firstTime);
    void endInput();
    std::string pieceName() const;

    Transfer& task_;
    const TransferTaskType kind_;
    TransferParameters& p_;
    AVFormatContext* input_ = nullptr;
    ffmpeg::BitstreamFilter toAnnexB_;
    std::vector<uint8_t> keyPrefix_;  // Annex-B SPS and PPS for key frames without them
    std::unique_ptr<VideoFilterGraph> filter_;
    int retries_ = kReadRetries;
    bool waitKey_ = true;
    bool splitDue_ = false;
    bool stop_ = false;
    bool inputDone_ = false;
    PacketTimes times_;  // the input's packets' times in ms
    SourceSight sight_{platform::nowMs()};  // a pull's source, for the line of one that went quiet
    std::string endReason_;  // why a pull's input ended, for the server, when its source ended it or went quiet
    int64_t now_ = 0;  // current time (ms) of the packet being handled
    bool dtsKnown_ = false;  // the demuxer gave the packet being handled a decoding time
    bool decodingTimesGuessed_ = false;  // the input carries presentation times only (RTP)
    PieceCut cut_;
    PieceCut* piece_ = nullptr;  // the cut that took the packet being handled
    // splitPlayItemLive cuts the pieces of an item one after another: the next piece's cut takes what the
    // current one leaves past its end (its first key frame and what follows), held until the current
    // piece's audio has passed that key frame too, so every packet lands in exactly one piece.
    PieceCut next_;
    bool hasNext_ = false;
    int64_t itemEndMs_ = 0;     // the input's end in its times, 0 for the end of the file
    int64_t pieceEndMs_ = 0;    // the current piece's nominal end
    int64_t nextEndMs_ = 0;     // the next piece's
    int64_t boundaryMs_ = kUnset;  // the time of the first packet past the current piece
    struct HeldPacket {
        std::vector<uint8_t> bytes;
        bool key;
        int64_t pts;
        int64_t dts;
        int kind;
    };
    std::vector<HeldPacket> held_;
    int64_t startMs_ = 0;
    int64_t endMs_ = 0;
    int64_t clipMs_ = 0;
    int64_t firstAudioPts_ = kUnset, firstAudioDts_ = kUnset;
    int64_t firstVideoPts_ = kUnset, firstVideoDts_ = kUnset, firstVideoDifference_ = 0;
    int64_t ptsCorrection_ = 0, dtsCorrection_ = 0;
    bool ptsCorrected_ = false, dtsCorrected_ = false;
    int64_t firstPacedAudio_ = kUnset, firstPacedVideo_ = kUnset;
    int64_t startTick_ = 0;
    // Combine: the last written times and the offsets of the inputs before.
    // The next input starts one frame after the last one written, not on it.
    struct Continuation {
        int64_t lastDts = 0;
        int64_t frameStep = 1;  // the last gap between two written times
        int64_t offset = 0;     // added to the pts and dts of the current input
        void written(int64_t dts) {
            if (dts > lastDts) frameStep = dts - lastDts;
            lastDts = dts;
        }
        void nextInput() { offset = lastDts + frameStep; }
    };
    Continuation audioTimes_;
    Continuation videoTimes_;
    int pieceNumber_ = 0;
};

void Transfer::jobThread() {
    if (type_ == TransferTaskType::PullStream &&
        (parameters_.urlKind == kUrlRtspPullTcp || parameters_.urlKind == kUrlRtspPullUdp)) {
        pullRtspStream();
        return;
    }
    JobRun(*this, type_).run();
    const bool thumbnailsOfOutput = (type_ == TransferTaskType::Transfer || type_ == TransferTaskType::Combine) &&
                                    startup_.thumbnailsEnabled && state_ != kError && running_;
    if (thumbnailsOfOutput) {
        makeThumbnailItems();
        JobRun(*this, TransferTaskType::ThumbImg).run();
    }
    if (type_ == TransferTaskType::ThumbImg || thumbnailsOfOutput) writeThumbnailDescription();
    if (state_ != kError) state_ = kFinished;
    touch();
    // The server learns that a pulled source has ended, or could not be opened (a source-failure record
    // has said why), when its media channel closes.
    if (type_ == TransferTaskType::PullStream) ::shutdown(socket_.fd(), SHUT_RDWR);
}

void Transfer::makeThumbnailItems() {
    const std::string output = parameters_.outFile;
    const size_t dot = output.rfind('.');
    const std::string base = dot == std::string::npos ? output : output.substr(0, dot);
    parameters_.items.clear();
    for (const Json::Value& entry : startup_.thumbnailTemplates) {
        TransferItem item;
        item.url = output;
        item.width = entry["width"].asInt();
        item.height = entry["height"].asInt();
        item.outFile = base + "_" + std::to_string(item.width) + "x" + std::to_string(item.height) + "_." +
                       entry["outFile"].asString();
        parameters_.items.push_back(item);
    }
}

void Transfer::writeThumbnailDescription() {
    if (parameters_.items.empty()) return;
    const std::string& source = parameters_.items.front().url;
    const size_t dot = source.rfind('.');
    const std::string path = (dot == std::string::npos ? source : source.substr(0, dot + 1)) + "cfg";
    const StreamInformation& info = streamInformation();
    Json::Value description;
    description["path"] = source;
    description["url"] = "";
    description["format"] = extensionOf(source);
    description["bitrate"] = static_cast<Json::Int64>(info.bitRate);
    description["frameRate"] = info.frameRate;
    description["resolution"] = std::to_string(info.width) + "x" + std::to_string(info.height);
    description["duration"] = hoursMinutesSeconds(info.durationMs);
    Json::Value images(Json::arrayValue);
    for (const TransferItem& item : parameters_.items) {
        Json::Value image;
        image["name"] = item.outFile;
        image["url"] = "";
        images.append(image);
    }
    description["img"] = images;
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return;
    const std::string text = toJsonText(description);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

void Transfer::JobRun::run() {
    const bool fromItems = kind_ == TransferTaskType::SplitPlayItemLive || kind_ == TransferTaskType::ThumbImg ||
                           kind_ == TransferTaskType::Combine;
    const size_t inputs = fromItems ? p_.items.size() : 1;
    for (size_t item = 0; item < inputs && task_.running_ && task_.state_ != kError; ++item) {
        if (!prepareInput(fromItems ? item : SIZE_MAX) || !openInput()) break;
        placeInput();
        readInput();
        endInput();
    }
    if (kind_ == TransferTaskType::Combine && !task_.closeOutput()) failOutput();
}

bool Transfer::JobRun::prepareInput(size_t item) {
    if (item != SIZE_MAX) {
        const TransferItem& entry = p_.items[item];
        p_.url = entry.url;
        p_.urlKind = kUrlFileOrOther;
        p_.startTime = entry.startTime;
        p_.endTime = entry.endTime;
        if (kind_ == TransferTaskType::ThumbImg) {
            TranscodingProfile& profile = task_.profile();
            profile.vTransfer = true;
            profile.videoCodecName = "MJPEG";
            profile.width = entry.width;
            profile.height = entry.height;
            profile.frameRate = 25;
            profile.gop = 50;
            profile.vBitRate = 1024000;
            profile.aTransfer = false;
            p_.outFile = entry.outFile;
        }
        if (kind_ == TransferTaskType::SplitPlayItemLive) {
            // Every item's pieces are numbered from 1 in its own folder and list.
            pieceNumber_ = 1;
            task_.pieces_.clear();
        }
    } else {
        pieceNumber_ = p_.index;
    }
    task_.setUrlKind(p_.urlKind);
    waitKey_ = true;
    splitDue_ = false;
    stop_ = false;
    inputDone_ = false;
    retries_ = kReadRetries;
    firstAudioPts_ = firstAudioDts_ = firstVideoPts_ = firstVideoDts_ = kUnset;
    firstVideoDifference_ = ptsCorrection_ = dtsCorrection_ = 0;
    ptsCorrected_ = dtsCorrected_ = false;
    firstPacedAudio_ = firstPacedVideo_ = kUnset;
    times_.reset();
    startTick_ = platform::nowMs();
    return true;
}

bool Transfer::JobRun::openInput() {
    input_ = task_.openInput(p_.url, false);
    const bool pull = kind_ == TransferTaskType::PullStream;
    if (input_ == nullptr) {
        // A pulled source that stays down is asked for again and again: its failures are counted, and
        // the later ones logged more sparingly.
        const pullfailurelog::Attempt attempt =
            pull ? pullfailurelog::failed(p_.configuredUrl, task_.openFailure().reason) : pullfailurelog::Attempt{};
        if (attempt.tries == 1) {
            std::printf("Open %s error\n", textWithUrlsForLog(p_.url).c_str());
            std::fflush(stdout);
        }
        // The log's one ERROR line of the failed open, with the reason, under the URL as configured.
        pullfailurelog::logFailure(attempt, pull ? p_.configuredUrl : p_.url, task_.openFailure().forLog());
        if (pull) (void)task_.sendPullEnd(task_.openFailure().reason);
        task_.state_ = kError;
        return false;
    }
    if (pull) {
        sight_.answered();
        if (!task_.openComplaints().empty()) sight_.complaint(task_.openComplaints().back());
        pullfailurelog::opened(p_.configuredUrl);
        decodingTimesGuessed_ = decodingTimesGuessed(*input_);
        task_.interleaveMediaFrames(task_.audioStreamIndex() >= 0 && task_.videoStreamIndex() >= 0,
                                    decodingTimesGuessed_);
    }
    if (!p_.logoFilter.empty() && task_.videoTranscoding()) {
        filter_ = std::make_unique<VideoFilterGraph>();
        if (!filter_->init(p_.logoFilter, task_.videoDecoder()->context(), task_.videoStream()->time_base)) {
            filter_.reset();
            task_.closeInput(input_);
            task_.closeAudioTranscoder();
            task_.closeVideoTranscoder();
            input_ = nullptr;
            task_.state_ = kError;
            return false;
        }
    }
    toAnnexB_.reset();
    keyPrefix_.clear();
    const AVStream* video = task_.videoStream();
    if (video != nullptr && !task_.videoTranscoding() && video->codecpar->codec_id == AV_CODEC_ID_H264) {
        const AVCodecParameters& parameters = *video->codecpar;
        if (parameters.extradata_size > 0 && parameters.extradata[0] == 1) {
            // An avcC record: the packets are length-prefixed and become Annex-B, and the key-frame prefix is
            // the filter's Annex-B form of the parameter sets, never the record itself.
            AVBSFContext* created = nullptr;
            const AVBitStreamFilter* filter = av_bsf_get_by_name("h264_mp4toannexb");
            if (filter != nullptr && av_bsf_alloc(filter, &created) >= 0) {
                toAnnexB_.reset(created);
                if (avcodec_parameters_copy(created->par_in, &parameters) < 0 || av_bsf_init(created) < 0) {
                    toAnnexB_.reset();
                } else {
                    keyPrefix_.assign(created->par_out->extradata,
                                      created->par_out->extradata + created->par_out->extradata_size);
                }
            }
        } else if (parameters.extradata_size > 0) {
            keyPrefix_.assign(parameters.extradata, parameters.extradata + parameters.extradata_size);
        }
    }
    if (task_.audioStream() != nullptr) {
        const AVCodecParameters& audio = *task_.audioStream()->codecpar;
        task_.inputAudioConfig_.assign(audio.extradata, audio.extradata + audio.extradata_size);
    }
    return true;
}

void Transfer::JobRun::placeInput() {
    startMs_ = endMs_ = clipMs_ = 0;
    if (!cutsFile()) return;
    // Held within the packets' bounds, as the times it is compared with.
    constexpr int64_t kLimitUs = PacketTimes::kLimitMs * 1000;
    const int64_t startOffsetUs =
        input_->start_time != AV_NOPTS_VALUE ? std::clamp<int64_t>(input_->start_time, -kLimitUs, kLimitUs) : 0;
    const int64_t startOffsetMs = startOffsetUs / 1000;
    // In microseconds, from the start time itself: whole seconds of the offset would lose its fraction.
    const int64_t seekTarget = p_.startTime * 1000000 + startOffsetUs;
    startMs_ = p_.startTime * 1000 + startOffsetMs;
    endMs_ = p_.endTime * 1000;
    clipMs_ = static_cast<int64_t>(p_.clipLength) * 1000;
    if (seekTarget != 0) (void)av_seek_frame(input_, -1, seekTarget, AVSEEK_FLAG_BACKWARD);
    const int64_t durationMs = input_->duration != AV_NOPTS_VALUE ? input_->duration / 1000 : 0;
    if (endMs_ > durationMs) endMs_ = 0;
    task_.total_ = endMs_ != 0 ? endMs_ : durationMs;
    if (cutsPiece()) {
        // The end in the input's times, as the start: one piece's end is the next one's start.
        itemEndMs_ = endMs_ != 0 ? endMs_ + startOffsetMs : 0;
        pieceEndMs_ = pieceEndAfter(startMs_);
        cut_.reset(startMs_, pieceEndMs_, p_.startTime == 0, task_.videoStream() != nullptr,
                   task_.audioStream() != nullptr);
        prepareNextPiece();
    }
}

int64_t Transfer::JobRun::pieceEndAfter(int64_t startMs) const {
    const int64_t clipEnd = clipMs_ != 0 ? startMs + clipMs_ : 0;
    if (itemEndMs_ == 0) return clipEnd;
    // A StartSplit piece with an end time ends there; an item's pieces end at the item's end at the latest.
    if (kind_ == TransferTaskType::StartSplit || clipEnd == 0) return itemEndMs_;
    return std::min(clipEnd, itemEndMs_);
}

void Transfer::JobRun::prepareNextPiece() {
    held_.clear();
    boundaryMs_ = kUnset;
    hasNext_ = kind_ == TransferTaskType::SplitPlayItemLive && pieceEndMs_ != 0 && pieceEndMs_ != itemEndMs_;
    if (!hasNext_) return;
    nextEndMs_ = pieceEndAfter(pieceEndMs_);
    next_.reset(pieceEndMs_, nextEndMs_, false, task_.videoStream() != nullptr, task_.audioStream() != nullptr);
}

PieceCut* Transfer::JobRun::pieceFor(bool video, int64_t pts, bool key) {
    const auto judge = [&](PieceCut& cut) { return video ? cut.video(pts, key) : cut.audio(pts); };
    const PieceCut::Verdict verdict = judge(cut_);
    if (verdict == PieceCut::Verdict::Inside) return &cut_;
    if (verdict == PieceCut::Verdict::After && hasNext_) {
        if (boundaryMs_ == kUnset) boundaryMs_ = pts;
        return judge(next_) == PieceCut::Verdict::Inside ? &next_ : nullptr;
    }
    inputDone_ = inputDone_ || (!hasNext_ && cut_.ended());
    return nullptr;
}

void Transfer::JobRun::nextPiece() {
    if (!task_.closeOutput()) {
        failOutput();
        return;
    }
    task_.addSplitPiece(&pieceNumber_, p_.outFile, boundaryMs_ - cut_.base(), false);
    std::vector<HeldPacket> held = std::move(held_);
    cut_ = next_;
    pieceEndMs_ = nextEndMs_;
    prepareNextPiece();
    p_.outFile = pieceName();
    // One that cannot be opened is tried again with the next packet; what it held is lost, as packets
    // are while an output is not open.
    if (!task_.openOutput(p_.outFile)) return;
    for (const HeldPacket& packet : held) {
        (void)task_.writePacket(packet.bytes.data(), static_cast<int>(packet.bytes.size()), packet.key, packet.pts,
                                packet.dts, packet.kind);
    }
}

bool Transfer::JobRun::write(const uint8_t* bytes, int length, bool key, int64_t pts, int64_t dts, int kind) {
    if (piece_ != &next_) return task_.writePacket(bytes, length, key, pts, dts, kind);
    held_.push_back({std::vector<uint8_t>(bytes, bytes + length), key, pts, dts, kind});
    return true;
}

void Transfer::JobRun::readInput() {
    ffmpeg::Packet packet(av_packet_alloc());
    // What FFmpeg says of what a pulled source sends, and the read that ended the input: the line of a
    // pull that ends without media says them.
    FFmpegErrorCapture errors;
    int ending = 0;
    while (task_.running_ && !inputDone_ && !stop_) {
        const int result = task_.readPacket(input_, packet.get());
        if (result == AVERROR_EOF) {
            ending = result;
            break;
        }
        if (result < 0 || packet->buf == nullptr) {
            av_packet_unref(packet.get());
            if (--retries_ <= 0) {
                ending = result < 0 ? result : AVERROR_INVALIDDATA;
                break;
            }
            continue;
        }
        task_.touch();
        sight_.packet(true, platform::nowMs(), packet->size);
        (void)handlePacket(*packet);
        av_packet_unref(packet.get());
        // The current piece is complete once its audio has passed the next piece's first key frame.
        if (hasNext_ && boundaryMs_ != kUnset && (cut_.ended() || held_.size() > kMaxHeldPackets)) nextPiece();
    }
    if (kind_ == TransferTaskType::PullStream) {
        if (!errors.messages().empty()) sight_.complaint(errors.messages().back());
        if (!task_.running_) endReason_ = task_.endQuietPull(sight_);
        // The source ended the pull: the log says what happened, and the server is told why, so that it
        // does not take the end of the job for the transfer program's doing.
        if (sight_.mediaCame() || (task_.running_ && ending != 0)) {
            pullfailurelog::ended(p_.configuredUrl, sight_.mediaCame(), sessionEndOf(ending).forLog(), sight_.seen());
        }
        if (task_.running_ && ending != 0 && !cutsFile()) endReason_ = sessionEndOf(ending).reason;
    }
    if (kind_ == TransferTaskType::Combine) {
        audioTimes_.nextInput();
        videoTimes_.nextInput();
    }
}

bool Transfer::JobRun::handlePacket(AVPacket& packet) {
    const AVStream& stream = *input_->streams[packet.stream_index];
    // The first pictures of an RTP source with B-frames come before FFmpeg can guess their decoding
    // times: the first has no time at all, and the guesses up to the next key frame are out of order.
    // No time would keep their order, so the pictures start at the next key frame.
    if (decodingTimesGuessed_ && packet.dts == AV_NOPTS_VALUE && packet.stream_index == task_.videoStreamIndex()) {
        waitKey_ = true;
        return true;
    }
    PacketTimes::Times times;
    if (!times_.take(packet.stream_index, packet.pts, packet.dts, stream.time_base, times)) return true;
    packet.pts = times.pts;
    packet.dts = times.dts;
    dtsKnown_ = times.dtsKnown;
    now_ = packet.pts;
    task_.progress_ = now_;
    if (writesFile() && !openOrSplitOutput()) return false;
    if (packet.stream_index == task_.audioStreamIndex()) return handleAudio(packet);
    if (packet.stream_index == task_.videoStreamIndex()) return handleVideo(packet);
    return true;
}

bool Transfer::JobRun::openOrSplitOutput() {
    if (!task_.outputOpen()) {
        if (kind_ == TransferTaskType::SplitPlayItemLive) p_.outFile = pieceName();
        if (!task_.openOutput(p_.outFile)) return true;  // tried again with the next packet
        return true;
    }
    if (!splitDue_) return true;
    firstAudioPts_ = firstAudioDts_ = firstVideoPts_ = firstVideoDts_ = kUnset;
    firstVideoDifference_ = 0;
    if (!task_.closeOutput()) {
        failOutput();
        return false;
    }
    task_.addSplitPiece(&pieceNumber_, p_.outFile, now_ - startMs_, false);
    waitKey_ = true;
    splitDue_ = false;
    if (kind_ == TransferTaskType::StartSplit) {
        pieceNumber_ = -1;
        inputDone_ = true;
        return false;
    }
    return true;
}

std::string Transfer::JobRun::pieceName() const {
    return p_.url + p_.subDir + "/" + std::to_string(pieceNumber_) + "." + p_.format;
}

bool Transfer::JobRun::withinRange(bool& endInput) {
    endInput = false;
    if (!cutsFile()) return true;
    if (now_ < startMs_) return false;
    if (endMs_ != 0 && now_ > endMs_) {
        endInput = true;
        return false;
    }
    if (clipMs_ != 0 && now_ - startMs_ >= clipMs_) {
        splitDue_ = true;
        return false;
    }
    return true;
}

bool Transfer::JobRun::handleAudio(AVPacket& packet) {
    bool endInput = false;
    piece_ = nullptr;
    if (cutsPiece()) {
        piece_ = pieceFor(false, packet.pts, false);
        if (piece_ == nullptr) return true;
        packet.pts -= piece_->base();
        packet.dts -= piece_->base();
    } else if (!withinRange(endInput)) {
        inputDone_ = inputDone_ || endInput;
        return true;
    } else if (cutsFile()) {
        if (firstAudioPts_ == kUnset) {
            firstAudioPts_ = packet.pts;
            firstAudioDts_ = packet.dts;
        }
        packet.pts -= firstAudioPts_;
        packet.dts -= firstAudioDts_;
    }
    if (kind_ == TransferTaskType::Combine) {
        packet.pts += audioTimes_.offset;
        packet.dts += audioTimes_.offset;
        audioTimes_.written(packet.dts);
    }
    const bool toServer = kind_ == TransferTaskType::PullStream;
    if (toServer && cutsFile()) pace(firstPacedAudio_);
    if (kind_ == TransferTaskType::ThumbImg) return true;
    if (!task_.audioTranscoding()) {
        if (toServer) {
            stop_ = !task_.writeMediaFrame(packet.data, packet.size, packet.dts, MessageType::kAudio);
        } else {
            (void)write(packet.data, packet.size, packet.flags & AV_PKT_FLAG_KEY, packet.pts, packet.dts, MessageType::kAudio);
        }
        return true;
    }
    IoBufferQueue& pcm = task_.audioDecoder()->decode(&packet);
    AudioEncoder& encoder = *task_.audioEncoder();
    const int rate = encoder.context() != nullptr ? encoder.context()->sample_rate : 44100;
    const int64_t step = rate > 0 ? encoder.frameSize() * 1000 / rate : 0;
    int64_t basePts = kUnset;
    int64_t baseDts = 0;
    int k = 0;
    while (IoBuffer* block = pcm.pop()) {
        std::unique_ptr<IoBuffer> owned(block);
        if (basePts == kUnset) {
            basePts = block->pts();
            baseDts = block->dts();
        }
        (void)encoder.encode(block->array(), block->limit());
        while (IoBuffer* encoded = encoder.popPacket()) {
            std::unique_ptr<IoBuffer> encodedOwned(encoded);
            const int64_t offset = step * k++;
            if (toServer) {
                if (!task_.writeMediaFrame(encoded->array(), encoded->limit(), now_ + offset, MessageType::kAudio)) stop_ = true;
            } else {
                (void)write(encoded->array(), encoded->limit(), encoded->keyFlag(), basePts + offset, baseDts + offset,
                            MessageType::kAudio);
            }
        }
    }
    return true;
}

bool Transfer::JobRun::transcodeVideo(AVPacket& packet, const uint8_t*& bytes, int& length, bool& key) {
    AVFrame* picture = task_.videoDecoder()->decode(&packet);
    ffmpeg::Frame filtered;
    if (picture != nullptr && filter_) {
        filtered.reset(av_frame_alloc());
        if (!filter_->feed(picture) || filter_->pull(filtered.get()) < 0) {
            inputDone_ = true;
            return false;
        }
        picture = filtered.get();
    }
    IoBuffer* encoded = picture != nullptr ? task_.videoEncoder()->encode(picture) : nullptr;
    if (encoded == nullptr || encoded->limit() <= 0) return false;
    bytes = encoded->array();
    length = encoded->limit();
    key = encoded->keyFlag() != 0;
    return true;
}

bool Transfer::JobRun::handleVideo(AVPacket& packet) {
    const uint8_t* bytes = packet.data;
    int length = packet.size;
    bool key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
    // A piece is cut at the input's key frames, which every job cutting the file finds alike.
    const bool inputKey = key;
    // Without an encoded picture the input packet's key flag still counts for the key-frame wait.
    const bool havePacket = !task_.videoTranscoding() || transcodeVideo(packet, bytes, length, key);
    if (inputDone_) return false;
    bool endInput = false;
    piece_ = nullptr;
    if (cutsPiece()) {
        piece_ = pieceFor(true, packet.pts, inputKey);
        if (piece_ == nullptr) return true;
    } else if (!withinRange(endInput)) {
        inputDone_ = inputDone_ || endInput;
        return true;
    }
    if (key) waitKey_ = false;
    if (waitKey_) return true;
    // The source's own presentation offset (B-frames); the encoder makes none.
    const int64_t compositionMs = task_.videoTranscoding() ? 0 : packet.pts - packet.dts;
    if (piece_ != nullptr) {
        packet.dts = piece_->videoDts(packet.pts, dtsKnown_ ? std::optional<int64_t>(packet.dts) : std::nullopt) -
                     piece_->base();
        // Raised decoding times (a picture without times takes the one before's) never pass the
        // presentation: a muxer refuses a picture presented before it is decoded.
        packet.pts = std::max(packet.pts - piece_->base(), packet.dts);
    } else {
        retimeVideo(packet);
    }
    if (kind_ == TransferTaskType::Combine) {
        packet.pts += videoTimes_.offset;
        packet.dts += videoTimes_.offset;
        videoTimes_.written(packet.dts);
    }
    if (!havePacket) return true;
    if (kind_ == TransferTaskType::ThumbImg) {
        FILE* picture = std::fopen(p_.outFile.c_str(), "wb");
        if (picture == nullptr) return true;  // the next picture is tried
        std::fwrite(bytes, 1, static_cast<size_t>(length), picture);
        std::fclose(picture);
        inputDone_ = true;
        return true;
    }
    if (kind_ == TransferTaskType::PullStream && cutsFile()) pace(firstPacedVideo_);
    return deliverVideo(bytes, length, key, packet.pts, packet.dts, compositionMs);
}

void Transfer::JobRun::retimeVideo(AVPacket& packet) {
    if (firstVideoPts_ == kUnset) {
        firstVideoPts_ = packet.pts;
        firstVideoDts_ = packet.dts;
        firstVideoDifference_ = packet.pts - packet.dts;
    }
    if (cutsFile()) {
        packet.pts = packet.pts - firstVideoPts_ + firstVideoDifference_;
        packet.dts -= firstVideoDts_;
        return;
    }
    if (!ptsCorrected_ && packet.pts < firstVideoPts_) {
        ptsCorrection_ = firstVideoPts_ - packet.pts;
        ptsCorrected_ = true;
    }
    if (!dtsCorrected_ && packet.dts < firstVideoDts_) {
        dtsCorrection_ = firstVideoDts_ - packet.dts;
        dtsCorrected_ = true;
    }
    packet.pts += firstVideoDifference_ + ptsCorrection_;
    packet.dts += dtsCorrection_;
}

bool Transfer::JobRun::deliverVideo(const uint8_t* bytes, int length, bool key, int64_t pts, int64_t dts,
                                    int64_t compositionMs) {
    // Length-prefixed packets of an avcC input become Annex-B first.
    ffmpeg::Packet converted;
    if (toAnnexB_ && !task_.videoTranscoding()) {
        ffmpeg::Packet in(av_packet_alloc());
        converted.reset(av_packet_alloc());
        if (!in || !converted || av_new_packet(in.get(), length) < 0) return false;
        std::memcpy(in->data, bytes, static_cast<size_t>(length));
        if (av_bsf_send_packet(toAnnexB_.get(), in.get()) < 0 ||
            av_bsf_receive_packet(toAnnexB_.get(), converted.get()) < 0 || converted->size < 1) {
            return true;
        }
        bytes = converted->data;
        length = converted->size;
    }
    std::vector<uint8_t> unit;
    if (key) {
        const std::vector<uint8_t>& prefix =
            task_.videoTranscoding() ? task_.videoEncoder()->parameterSets() : keyPrefix_;
        std::vector<uint8_t> inBand;
        captureParameterSets(bytes, length, inBand);
        if (inBand.empty()) unit = prefix;
    }
    unit.insert(unit.end(), bytes, bytes + length);
    if (kind_ == TransferTaskType::PullStream) {
        stop_ = !task_.writeMediaFrame(unit.data(), static_cast<int>(unit.size()), dts, MessageType::kVideo,
                                       static_cast<int32_t>(std::clamp<int64_t>(compositionMs, INT32_MIN, INT32_MAX)));
        return !stop_;
    }
    return write(unit.data(), static_cast<int>(unit.size()), key, pts, dts, MessageType::kVideo);
}

void Transfer::JobRun::pace(int64_t& firstTime) {
    if (firstTime == kUnset) firstTime = now_;
    const int64_t mediaElapsed = now_ - firstTime;
    const int64_t wallElapsed = platform::nowMs() - startTick_ + kPacingLeadMs;
    if (mediaElapsed <= 0 || mediaElapsed <= wallElapsed) return;
    // A stop ends the sleep at once.
    (void)task_.stopWait_.sleepUntil(platform::nowMs() + (mediaElapsed - wallElapsed),
                                     [this] { return !task_.running_; });
}

// An output file that could not be completed fails the job: it must not be listed or reported done.
void Transfer::JobRun::failOutput() {
    task_.state_ = kError;
    inputDone_ = true;
}

void Transfer::JobRun::endInput() {
    if (times_.dropped() > 0) {
        logInfo("transfer job of %s: packets without a time before any of their stream's were dropped: %lld",
                textWithUrlsForLog(p_.url).c_str(), static_cast<long long>(times_.dropped()));
    }
    // The last frames of an input that ended go out (a failed send has ended the pull anyway), then why
    // it ended when that was its source's doing or the transfer program's stop.
    if (kind_ == TransferTaskType::PullStream && task_.sendWaitingMediaFrames()) (void)task_.sendPullEnd(endReason_);
    // The file ended before the current piece's audio passed the next piece's start: both are complete.
    if (hasNext_ && boundaryMs_ != kUnset && task_.state_ != kError) nextPiece();
    if (kind_ != TransferTaskType::Combine && !task_.closeOutput()) failOutput();
    // A piece that failed, here or at a split before, is not listed.
    const bool listed = kind_ == TransferTaskType::StartSplit || kind_ == TransferTaskType::SplitPlayItemLive;
    if (listed && task_.state_ != kError) {
        const int64_t pieceStart = kind_ == TransferTaskType::SplitPlayItemLive ? cut_.base() : startMs_;
        task_.addSplitPiece(&pieceNumber_, p_.outFile, now_ - pieceStart, true);
        if (kind_ == TransferTaskType::SplitPlayItemLive) task_.writeFinishMarker();
    }
    task_.closeInput(input_);
    input_ = nullptr;
    task_.closeAudioTranscoder();
    task_.closeVideoTranscoder();
    filter_.reset();
    toAnnexB_.reset();
}
