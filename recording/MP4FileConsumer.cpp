#include "recording/MP4FileConsumer.h"

#include "common/Log.h"
#include "common/ServerUtil.h"
#include "files/FlvFormat.h"
#include "media/AvcNalUnits.h"
#include "media/IAudioStreamCodec.h"
#include "media/IVideoStreamCodec.h"
#include "media/MediaMessages.h"
#include "media/Message.h"
#include "media/RTMPMessage.h"
#include "media/StreamCodecInfo.h"
#include "netlib/IoBuffer.h"
#include "platform/Clock.h"
#include "platform/TestPeriods.h"
#include "recording/MP4SegmentMerge.h"
#include "recording/RecordClosing.h"
#include "recording/RecordIndexManager.h"
#include "recording/RecordedMediaEnd.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/FrameQueue.h"

#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>

#include <unistd.h>

namespace {

using Item = DiskWriterPool::Writer::Item;

constexpr uint8_t kAacRawFrame = 1;
constexpr size_t kAdtsHeaderBytes = 7;
constexpr int kMaxAdtsFrameBytes = 0x1FFF;
// A merge the disk had no room for waits this long before it is tried again: space comes back when the
// operator or a clean-up frees it, not within moments. The tests shorten it.
constexpr int64_t kMergeRetryMs = 15000;

int64_t mergeRetryMs() {
    static const int64_t period = platform::periodMs("ZELK_TEST_MERGE_RETRY_MS", kMergeRetryMs);
    return period;
}

// The 7-byte ADTS header (no CRC, one raw data block) of an AAC-LC frame of `frameBytes` bytes, from
// which the segment writer derives the AudioSpecificConfig. The profile field is the object type minus
// one, 1 for AAC LC.
void putAdtsHeader(std::vector<uint8_t>& out, int samplingIndex, int channels, size_t frameBytes) {
    const int length = int(std::min<size_t>(frameBytes + kAdtsHeaderBytes, kMaxAdtsFrameBytes));
    out.push_back(0xFF);
    out.push_back(0xF1);
    out.push_back(uint8_t(1 << 6 | samplingIndex << 2 | ((channels >> 2) & 1)));
    out.push_back(uint8_t((channels & 3) << 6 | ((length >> 11) & 3)));
    out.push_back(uint8_t((length >> 3) & 0xFF));
    out.push_back(uint8_t((length & 7) << 5));
    out.push_back(0xFC);
}

}  // namespace

MP4FileConsumer::MP4FileConsumer(RecordIndexManager& index) : index_(index) {}

MP4FileConsumer::~MP4FileConsumer() {
    // A recorder deleted without a stop writes what it queued first; one deleted while it stops waits
    // until its file is merged and its record closed. A merge planned again is dropped: its segments wait
    // for the next start's recovery.
    closeWriterAndWait();
    if (mergeRetry_) PacedTaskPool::shared().cancel(mergeRetry_);
    recordClosing_.wait();
}

int MP4FileConsumer::start() {
    if (started_) return 0;
    started_ = true;
    if (!opensInWriter()) {
        const int error = openSegment();
        if (error != 0) return error;
        (void)diskWriter();
        accepting_ = true;
        return 0;
    }
    // Numbered after the segment of an earlier recorder, which has let go of the target by then.
    accepting_ = true;
    if (!diskWriter().submit([this] {
            const int error = openSegment();
            markOpeningDone();
            if (error != 0) openingRefused(error);
        })) {
        accepting_ = false;
        markOpeningDone();
        logError("MP4FileConsumer: no writer thread for %s", filePath.c_str());
    }
    return 0;
}

void MP4FileConsumer::pushMessage(RTMPMessage* message, int) {
    if (message == nullptr || !accepting_) return;
    ClientBroadcastStream* source = stream.load();
    BaseMessage* body = message->getBody();
    if (source == nullptr || body == nullptr) return;
    auto* data = dynamic_cast<IStreamData*>(body);
    const IoBuffer* payload = data != nullptr ? data->getData() : nullptr;
    if (payload == nullptr || payload->limit() <= 0) return;
    if (body->kind() == MessageKind::kVideo) {
        queueVideo(*source, *body, *payload);
    } else if (body->kind() == MessageKind::kAudio) {
        queueAudio(*source, *body, *payload);
    }
}

void MP4FileConsumer::queueVideo(ClientBroadcastStream& source, BaseMessage& body, const IoBuffer& payload) {
    const int codecId = payload.array()[0] & 0x0F;
    if (codecId != FlvFormat::kAvcCodecId) {
        if (!otherVideoCodecLogged_) {
            otherVideoCodecLogged_ = true;
            logWarn("MP4 recording %s: the stream's video (FLV codec %d) cannot be recorded, MP4 recordings take "
                    "H.264 only: its sound alone is recorded",
                    filePath.c_str(), codecId);
        }
        return;
    }
    StreamCodecInfo* codecs = source.codecInfo();
    if (!videoConfigQueued_ && codecs != nullptr) {
        IVideoStreamCodec* codec = codecs->getVideoCodec();
        std::unique_ptr<IoBuffer> config(codec != nullptr ? codec->getDecoderConfiguration() : nullptr);
        if (config && config->limit() > 0) {
            enqueue({MP4MediaItem::kVideo, 0, std::vector<uint8_t>(config->array(), config->array() + config->limit())},
                    Item::kKept);
            videoConfigQueued_ = true;
            logDebug("send the decode configuration data ");
        }
    }
    // A stream that sends no sequence header at all may still carry its parameter sets in its frames.
    avc::ParameterSets inBand;
    if (!videoConfigQueued_ && avc::inBandParameterSets(payload.array(), size_t(payload.limit()), inBand)) {
        videoConfigQueued_ = true;
    }
    if (!videoConfigQueued_) return;
    Item kind = static_cast<VideoMessage&>(body).getFrameType() == 1 ? Item::kKeyFrame : Item::kOther;
    if (QueuedFrame::isConfiguration(true, payload.array(), size_t(payload.limit()))) kind = Item::kKept;
    enqueue({MP4MediaItem::kVideo, int64_t(body.getTimestamp()),
             std::vector<uint8_t>(payload.array(), payload.array() + payload.limit())},
            kind);
}

void MP4FileConsumer::queueAudio(ClientBroadcastStream& source, BaseMessage& body, const IoBuffer& payload) {
    StreamCodecInfo* codecs = source.codecInfo();
    if (!audioConfigPresent_ && codecs != nullptr) {
        IAudioStreamCodec* codec = codecs->getAudioCodec();
        std::unique_ptr<IoBuffer> config(codec != nullptr ? codec->getDecoderConfiguration() : nullptr);
        if (config) {
            audioConfigPresent_ = true;
            logDebug("send audio decoder configuration");
        }
    }
    // Only raw AAC frames are recorded; the AAC sequence header and other formats are not.
    const uint8_t* bytes = payload.array();
    if (!audioConfigPresent_ || bytes[0] >> 4 != FlvFormat::kAacSoundFormat || payload.limit() < 2 ||
        bytes[1] != kAacRawFrame) {
        return;
    }
    const size_t frameBytes = size_t(payload.limit()) - 2;
    const int index = source.aacSampleIndex();
    MP4MediaItem item{MP4MediaItem::kAudio, int64_t(body.getTimestamp()), {}};
    item.bytes.reserve(kAdtsHeaderBytes + frameBytes);
    putAdtsHeader(item.bytes, index >= 0 && index <= 12 ? index : 4, source.aacChannels(), frameBytes);
    item.bytes.insert(item.bytes.end(), bytes + 2, bytes + payload.limit());
    // With video, the recording goes on after a gap at a key frame; without, at any audio frame.
    enqueue(std::move(item), videoConfigQueued_ ? Item::kOther : Item::kKeyFrame);
}

void MP4FileConsumer::enqueue(MP4MediaItem item, Item kind) {
    const auto bytes = static_cast<int64_t>(item.bytes.size());
    (void)diskWriter().submit([this, item = std::move(item), kind] { writeQueued(item, kind); }, bytes, kind);
}

void MP4FileConsumer::abandon() {
    accepting_ = false;
    if (segment_) segment_->discard();
    segment_.reset();
}

int MP4FileConsumer::makeFolder() const {
    // A folder that cannot be made (a full disk) says why, not the missing folder the open would meet.
    return ServerUtil::createDirectories(std::filesystem::path(filePath).parent_path().string());
}

int MP4FileConsumer::openSegment() {
    int error = makeFolder();
    auto segment = std::make_unique<MP4SegmentWriter>(filePath, videoConfigQueued_);
    if (error == 0) error = segment->open();
    if (error != 0) {
        segment->discard();  // what its files got before one failed
        return error;
    }
    logDebug("MP4FileConsumer %s writes segment %d", filePath.c_str(), segment->segmentNumber());
    segment_ = std::move(segment);
    segmentOpened_ = true;
    return 0;
}

void MP4FileConsumer::openingRefused(int error) {
    if (waitsForRoom(error)) {
        // Takes the stream's decoder configurations meanwhile, for the segment that opens.
        if (!segment_) segment_ = std::make_unique<MP4SegmentWriter>(filePath, videoConfigQueued_);
        return;
    }
    segment_.reset();
    accepting_ = false;
    if (writesHeld()) {
        logError("MP4 recording %s: its segment cannot be opened (%s)", filePath.c_str(), std::strerror(error));
    } else {
        sayNotOpened(error, false);
    }
}

void MP4FileConsumer::writeQueued(const MP4MediaItem& item, Item kind) {
    if (!segment_) return;
    try {
        beforeWrite();
        if (refusal_.active()) {
            resumeOrDrop(item, kind);
        } else if (const int error = segment_->write(item)) {
            startRefusal(error, item);
        }
    } catch (const std::exception& error) {
        // Nothing more goes to this segment.
        logWarn("MP4FileConsumer: writing the segment of %s failed: %s", filePath.c_str(), error.what());
        accepting_ = false;
        segment_.reset();
    }
}

void MP4FileConsumer::startRefusal(int error, const MP4MediaItem& item) {
    logError("MP4 recording %s: the disk refused a write (%s); segment %d ends on its last whole sample, and the "
             "recording goes on in a new segment once the disk takes writes again",
             filePath.c_str(), std::strerror(error), segment_->segmentNumber());
    refusal_.begin(filePath, queuedBytes());
    refusal_.note(int64_t(item.bytes.size()));
}

void MP4FileConsumer::resumeOrDrop(const MP4MediaItem& item, Item kind) {
    // A decoder configuration is kept for the segment the recording goes on in; only a key frame starts it.
    if (kind == Item::kKept) {
        (void)segment_->write(item);
        return;
    }
    // A first segment that waits for room is tried at most once a second; a later one at each key frame.
    if (kind == Item::kKeyFrame && (segmentOpened_ || roomWait_.due())) {
        int error = makeFolder();
        if (error == 0) error = segment_->openNext(item);
        if (error == 0) {
            error = segment_->write(item);
            if (error == 0) {
                refusal_.end(filePath, false);
                (void)roomWait_.begun();
                segmentOpened_ = true;
                logInfo("MP4 recording %s goes on in segment %d", filePath.c_str(), segment_->segmentNumber());
                return;
            }
            segment_->discard();  // refused at its first frame: a later key frame tries again
        }
        if (!segmentOpened_) {
            openingRefused(error);
            if (!segment_) return;  // an error no room mends
        }
    }
    refusal_.note(int64_t(item.bytes.size()));
}

void MP4FileConsumer::stop() {
    if (stopStarted_) return;  // the finishing job is queued or has run; it marks the recorder finished
    stopStarted_ = true;
    markFinishing();
    accepting_ = false;
    // Queued before the merge's finish of the record, which the index makes after it.
    if (marksRecordStopped) index_.queueMarkStopped(recordId, appName, streamName);
    // Behind the messages still queued, which are written first.
    if (!diskWriter().submit([this] { finishRecording(); })) {
        logError("MP4FileConsumer: no thread to finish %s", filePath.c_str());
        finishRecording();
    }
}

void MP4FileConsumer::finishRecording() {
    // The recording ends while the disk still refuses: what it lost since is said now or never.
    refusal_.end(filePath, true);
    segment_.reset();  // closes the segment's files
    // A stream that closes leaves its segment for the recorder that continues the file or for the
    // recovery at the next start.
    RecordUpdate update = RecordUpdate::kNone;
    int64_t needed = 0;
    if (closing == 0) guarded([&] { update = mergeSegments(&needed); });
    if (update == RecordUpdate::kRetry) {
        retryMergeLater(needed);
        return;
    }
    if (update == RecordUpdate::kNone) {
        markFinished();
        return;
    }
    if (waitingForRoomSinceMs_ && update == RecordUpdate::kFinish) {
        logInfo("MP4 recording %s is merged: its disk has room again (the merge waited %lld s)", filePath.c_str(),
                static_cast<long long>((platform::realMonotonicMs() - *waitingForRoomSinceMs_) / 1000));
    }
    // Read here, on the file's own disk thread, not by the closing of the record.
    if (recovered && update == RecordUpdate::kFinish) recoveredMediaEnd_ = recordedMediaEnd(filePath, true, recordCreateDate);
    recordClosing_.start(*this, [this, update] { guarded([&] { updateRecord(update); }); });
}

void MP4FileConsumer::guarded(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& error) {
        logWarn("MP4FileConsumer: the merge of %s failed: %s", filePath.c_str(), error.what());
    } catch (...) {
        logWarn("MP4FileConsumer: the merge of %s failed", filePath.c_str());
    }
}

void MP4FileConsumer::retryMergeLater(int64_t needed) {
    // Said once: the tries that fail the same way while the disk stays full say nothing more.
    if (!waitingForRoomSinceMs_) {
        waitingForRoomSinceMs_ = platform::realMonotonicMs();
        const int64_t room = ServerUtil::freeBytesBeside(filePath);
        const int64_t period = mergeRetryMs();
        const std::string every =
            period % 1000 == 0 ? std::to_string(period / 1000) + " s" : std::to_string(period) + " ms";
        logError("MP4 recording %s cannot be merged: its disk has no room for the merged file (about %s needed, %s "
                 "free); its segments are kept and the merge is tried again every %s until the disk has room",
                 filePath.c_str(), ServerUtil::formatSize(uint64_t(needed)).c_str(),
                 room < 0 ? "unknown" : ServerUtil::formatSize(uint64_t(room)).c_str(), every.c_str());
    }
    mergeRetry_ = PacedTaskPool::shared().schedule(
        [this]() -> int64_t {
            // A writer closed meanwhile belongs to a recorder being deleted, which leaves the segments.
            (void)diskWriter().submit([this] { finishRecording(); });
            return -1;
        },
        mergeRetryMs());
}

MP4FileConsumer::RecordUpdate MP4FileConsumer::mergeSegments(int64_t* needed) {
    MP4SegmentMerge merge(filePath);
    const MP4SegmentMerge::Result result = merge.run();
    if (result == MP4SegmentMerge::Result::Failed && merge.refusedForSpace()) {
        *needed = merge.bytesNeeded();
        return RecordUpdate::kRetry;
    }
    // Without segments a target that is there is already complete: the merge that made it was cut off
    // before the record was closed.
    const bool complete = result == MP4SegmentMerge::Result::Merged ||
                          (result == MP4SegmentMerge::Result::NoSegments &&
                           ServerUtil::getFileSize(filePath) > kEmptySegmentBytes);
    if (complete) return RecordUpdate::kFinish;
    // A recording that wrote nothing (the disk refused all of it, the publisher left before a key frame),
    // or the recovery of one: a record of no file would point at a file that is never finished, and be
    // "recovered" again at every start.
    const bool nothing = result == MP4SegmentMerge::Result::NoSegments && ::access(filePath.c_str(), F_OK) != 0;
    return nothing ? RecordUpdate::kRemoved : RecordUpdate::kNone;
}

void MP4FileConsumer::updateRecord(RecordUpdate update) {
    if (update == RecordUpdate::kFinish) {
        index_.finishRecord(appName, streamName, recordId, playback, endDate);
        if (recovered) logRecoveredRecordFinished(*this, recoveredMediaEnd_);
        if (!finishedLine.empty()) logInfo("%s", finishedLine.c_str());
    } else {
        logInfo("MP4FileConsumer: nothing was recorded to %s, its record is closed as removed", filePath.c_str());
        index_.markRecordsRemoved(appName, streamName, filePath);
    }
}
