#include "recording/FileConsumer.h"

#include "common/File64.h"
#include "common/Log.h"
#include "common/RenameNoReplace.h"
#include "common/ServerUtil.h"
#include "files/FLVReader.h"
#include "files/FLVWriter.h"
#include "files/KeyFrameMeta.h"
#include "media/IVideoStreamCodec.h"
#include "media/MediaMessages.h"
#include "media/MessageTypes.h"
#include "media/RTMPMessage.h"
#include "media/StreamCodecInfo.h"
#include "media/Tag.h"
#include "netlib/IoBuffer.h"
#include "recording/FlvKeyFrameRewrite.h"
#include "recording/FlvReindexList.h"
#include "recording/RecordClosing.h"
#include "recording/RecordIndexManager.h"
#include "recording/RecordedMediaEnd.h"
#include "streams/FrameQueue.h"
#include "streams/ClientBroadcastStream.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Item = DiskWriterPool::Writer::Item;

// An appended recording continues this long after the last tag of the old file.
constexpr int64_t kAppendGapMs = 30;

int identity(const void* object) { return static_cast<int>(reinterpret_cast<uintptr_t>(object)); }

// The error of the call that just failed; EIO for one that set none.
int lastError() { return errno != 0 ? errno : EIO; }

// A tag holding a copy of all the message's payload bytes.
std::unique_ptr<Tag> tagOf(BaseMessage* message, int timestamp) {
    auto* data = dynamic_cast<IStreamData*>(message);
    IoBuffer* payload = data ? data->getData() : nullptr;
    if (payload == nullptr) return nullptr;
    auto* body = new IoBuffer(payload->limit() > 0 ? payload->limit() : 1);
    body->putBytes(payload->array(), payload->limit());
    return std::make_unique<Tag>(message->getDataType(), timestamp, payload->limit(), body, 0);
}

}  // namespace

FileConsumer::FileConsumer(RecordIndexManager& index) : index_(index) { dropper_.resetToState(3); }

FileConsumer::~FileConsumer() {
    // A recorder deleted without a stop (never handed in) writes what it queued first; one deleted
    // while it stops waits until its file and its record are closed.
    closeWriterAndWait();
    recordClosing_.wait();
    logDebug("delete FileConsumer");
}

void FileConsumer::setMetaData(NotifyMessage* message) { metaDataTag_ = tagOf(message, 0); }

void FileConsumer::setVideoConfig(VideoMessage* message) { videoConfigTag_ = tagOf(message, 0); }

void FileConsumer::setAudioConfig(AudioMessage* message) { audioConfigTag_ = tagOf(message, 0); }

void FileConsumer::setStream(ClientBroadcastStream* attached) {
    if (ClientBroadcastStream* previous = stream.load()) dataRate_ = previous->getAverageRate();
    stream = attached;
}

int FileConsumer::start() {
    logDebug("FileConsumer %s, %d", filePath.c_str(), identity(this));
    if (!opensInWriter()) {
        const int error = openFile();
        if (error != 0) return error;
        (void)diskWriter();
        recording_ = true;
        return 0;
    }
    // The file an earlier recorder has just closed or finished is continued, not written over; it is
    // opened once that recorder has let go of it, and the tags queued meanwhile follow.
    if (writesHeld()) append = true;
    recording_ = true;
    if (!diskWriter().submit([this] {
            const int error = openFile();
            markOpeningDone();
            if (error != 0) openingRefused(error);
        })) {
        recording_ = false;
        markOpeningDone();
        logError("FileConsumer: no writer thread for %s", filePath.c_str());
    }
    return 0;
}

void FileConsumer::abandon() {
    recording_ = false;
    file_.reset();
    if (opened_ && !append) ::unlink(filePath.c_str());
    opened_ = false;
}

void FileConsumer::openingRefused(int error) {
    if (waitsForRoom(error)) return;
    if (writesHeld()) {
        logError("Error in open flv for writing %s (%s)", filePath.c_str(), std::strerror(error));
    } else {
        sayNotOpened(error, false);
    }
}

bool FileConsumer::openedAfterWait(const std::shared_ptr<Tag>& tag, Item item) {
    if (!tag) return false;  // the file's header tags, which go once it opens
    if (item == Item::kKept) {
        // The newest decoder configuration of its kind heads the file.
        tag->setTimestamp(0);
        (tag->getDataType() == MessageType::kVideo ? videoConfigTag_ : audioConfigTag_) = tag;
        return false;
    }
    if (item == Item::kKeyFrame && roomWait_.due()) {
        const int error = openFile();
        if (error == 0) {
            (void)roomWait_.begun();  // its end is said once the disk takes the key frame
            return true;
        }
        openingRefused(error);
    }
    if (refusal_.active()) refusal_.note(tag->getBodySize());
    return false;
}

int FileConsumer::openFile() {
    // The lines of a failed step are said by the first try, not again by each try of a wait for room.
    const bool retry = roomWait_.waiting();
    // A folder that cannot be made (a full disk) says why, not the missing folder the open would meet.
    if (const int error = ServerUtil::createDirectories(std::filesystem::path(filePath).parent_path().string())) {
        return error;
    }
    if (append && ::access(filePath.c_str(), F_OK) != 0) append = false;
    if (append) {
        logDebug("Begin get duration ");
        uint64_t endOffset = 0;
        bool opened = false;
        const int duration = FLVReader::getDuration(filePath, &endOffset, &opened);
        // A recording that cannot be read now (no descriptors, an I/O error) is not damaged: it stays as
        // it is, and this recording does not start rather than write a new file over it.
        if (!opened) {
            const int error = lastError();
            logError("recording %s cannot be read now to go on at its end: it is left as it is and not recorded",
                     filePath.c_str());
            return error;
        }
        if (duration < 1) {
            if (!retry) logError("Can't get the duration %s", filePath.c_str());
            // Kept aside beside any earlier one; a file that cannot be moved is not written over either.
            if (!moveAsideAsBackup(filePath)) {
                const int error = lastError();
                if (!retry) logError("Can't rename the file %s", filePath.c_str());
                return error;
            }
            append = false;
        } else {
            appendOffset_ = duration + kAppendGapMs;
            appendEndOffset_ = static_cast<int64_t>(endOffset);
        }
    }
    if (append && keyFrameMode == 1) {
        FLVReader reader(filePath, true, true);
        if (const KeyFrameMeta* existing = reader.analyzeKeyFrames()) appendedIndex_ = existing->clone();
        reader.close();
    }
    // A damaged tail after the last complete tag is cut off, so the new tags follow that tag directly and
    // nothing of the old tail is left behind them.
    if (append && ::truncate(filePath.c_str(), appendEndOffset_) != 0) {
        logError("Can't cut the damaged end of %s", filePath.c_str());
    }
    // A new recording never writes over an earlier one of its name (two publications within one second
    // are given one name): the earlier file is kept aside beside it.
    struct stat existing {};
    if (!append && ::stat(filePath.c_str(), &existing) == 0 && existing.st_size > 0) {
        const std::optional<std::string> kept = moveAsideAsBackup(filePath);
        if (!kept) {
            const int error = lastError();
            if (!retry) logError("Can't rename the file %s", filePath.c_str());
            return error;
        }
        logWarn("recording %s: an earlier file of that name is kept as %s", filePath.c_str(), kept->c_str());
    }
    auto file = std::make_unique<File64>();
    if (!file->open(filePath.c_str(), false, append)) return file->openError();
    if (append && file->seek(appendEndOffset_) < 0) return lastError();
    logDebug("open flv for writing %s successfully", filePath.c_str());
    file_ = std::move(file);
    opened_ = true;
    return 0;
}

void FileConsumer::writeQueued(const std::shared_ptr<Tag>& tag, Item item) {
    try {
        beforeWrite();
        if (roomWait_.waiting() && !openedAfterWait(tag, item)) return;
        openWriter();
        if (tag == nullptr || !writer_) return;
        const uint32_t time = static_cast<uint32_t>(tag->getTimestamp()) + static_cast<uint32_t>(appendOffset_);
        tag->setTimestamp(static_cast<int>(time));
        writeToFile(*tag, item);
    } catch (const std::exception& error) {
        logWarn("FileConsumer: writing %s failed: %s", filePath.c_str(), error.what());
    }
}

void FileConsumer::writeToFile(const Tag& tag, Item item) {
    if (refusal_.active() && item == Item::kOther) {
        refusal_.note(tag.getBodySize());
        return;
    }
    if (writer_->writeTag(&tag, false)) {
        // Only a key frame ends the dropping: a decoder configuration, always written, is none, and the
        // frames after it would need the pictures dropped before.
        if (item == Item::kKeyFrame) refusal_.end(filePath, false);
        return;
    }
    const int error = writer_->writeError();
    if (error == 0) return;  // a tag that cannot be written at all, whatever the disk
    if (!refusal_.active()) {
        logError("recording %s: the disk refused a write (%s); the file ends on its last whole tag", filePath.c_str(),
                 std::strerror(error));
        refusal_.begin(filePath, queuedBytes());
    }
    refusal_.note(tag.getBodySize());
}

void FileConsumer::openWriter() {
    if (writer_ || !file_) return;
    writer_ = std::make_unique<FLVWriter>(file_.get(), append, filePath, keyFrameMode, std::move(appendedIndex_));
    if (append) return;  // an appended file has its header tags already
    for (std::shared_ptr<Tag>* stored : {&metaDataTag_, &videoConfigTag_, &audioConfigTag_}) {
        if (*stored) writeToFile(**stored, Item::kKept);
        stored->reset();
    }
}

void FileConsumer::pushMessage(RTMPMessage* message, int liveId) {
    if (message == nullptr) return;
    IConsumer::pushMessage(message, liveId);
    if (!recording_) return;
    if (!writerAsked_) {
        // The file's header tags go first, also when this message is dropped.
        writerAsked_ = true;
        (void)diskWriter().submit([this] { writeQueued(nullptr, Item::kKept); });
    }
    BaseMessage* body = message->getBody();
    if (body == nullptr) return;
    ClientBroadcastStream* attached = stream.load();
    StreamCodecInfo* codecs = attached ? attached->codecInfo() : nullptr;
    if (body->kind() == MessageKind::kVideo) {
        IVideoStreamCodec* codec = codecs ? codecs->getVideoCodec() : nullptr;
        // Recording starts at a key frame.
        if (codec != nullptr && codec->canDropFrames() && !dropper_.canSendPacket(message, 0)) return;
        videoSeen_ = true;
    }
    if (codecs != nullptr && codecs->hasVideo() && !videoSeen_) return;
    const int32_t timestamp = timelineTimestamp();
    if (firstTimestamp_ < 0) firstTimestamp_ = static_cast<uint32_t>(timestamp);
    const int32_t relative = static_cast<int32_t>(static_cast<uint32_t>(timestamp) - static_cast<uint32_t>(firstTimestamp_));
    if (relative < 0) return;
    // The append offset is the writer's to add: a held recorder learns it only when it opens the file.
    std::shared_ptr<Tag> tag = tagOf(body, relative);
    if (!tag) return;
    const Item item = itemOf(*body);
    (void)diskWriter().submit([this, tag, item] { writeQueued(tag, item); }, tag->getBodySize(), item);
}

Item FileConsumer::itemOf(BaseMessage& body) const {
    const bool video = body.kind() == MessageKind::kVideo;
    if (video || body.kind() == MessageKind::kAudio) {
        IoBuffer* payload = static_cast<PayloadMessage&>(body).getData();
        if (payload != nullptr &&
            QueuedFrame::isConfiguration(video, payload->array(), static_cast<size_t>(payload->limit()))) {
            return Item::kKept;  // a few bytes, and every frame after it needs it
        }
    }
    const bool resumes = videoSeen_ ? video && static_cast<VideoMessage&>(body).getFrameType() == 1 : true;
    return resumes ? Item::kKeyFrame : Item::kOther;
}

void FileConsumer::stop() {
    if (closeStarted_) return;  // the closing job is queued or has run; it marks the recorder finished
    if (keyFrameMode != 2 && !recording_) {
        markFinished();  // nothing was recorded: the record stays as it is
        return;
    }
    markFinishing();
    closeStarted_ = true;
    if (keyFrameMode == 2) FlvReindexList::getInstance().add(filePath);
    // Behind the tags still queued, which are written first.
    if (!diskWriter().submit([this] { closeRecording(); })) {
        logError("FileConsumer: no thread to close %s", filePath.c_str());
        closeRecording();
    }
}

void FileConsumer::finishAndClose() {
    recording_ = false;
    // The file ends while the disk still refuses: what it lost since is said now or never.
    refusal_.end(filePath, true);
    if (writer_) {
        writer_->setVideoDataRate(dataRate_);
        writer_->finish();
        writer_.reset();
    }
    if (file_) {
        const bool closed = file_->close();
        logDebug("close file %s: %s", filePath.c_str(), closed ? "successfully" : "error");
        file_.reset();
    }
}

void FileConsumer::closeRecording() {
    if (!opened_ && keyFrameMode != 2) {
        // A recorder whose file did not open (nor, waiting for room, opened before the end): nothing was
        // recorded, and the record stays as it is.
        recording_ = false;
        refusal_.end(filePath, true);
        markFinished();
        return;
    }
    // No tag reached a new file (its stream sent no media before the stop): a file of no bytes is no
    // recording, and is not listed as one.
    const bool empty = opened_ && !append && !writer_;
    // A recovery's file (or one that never opened) that does not exist: its record lists nothing, and is
    // deleted rather than finished.
    const bool missing = !opened_ && ::access(filePath.c_str(), F_OK) != 0 && errno == ENOENT;
    std::string mediaEnd;
    try {
        finishAndClose();
        if (empty) {
            ::unlink(filePath.c_str());
        } else if (keyFrameMode == 2 && !missing) {
            rewriteFlvWithKeyFrames(filePath);
        }
        // Read here, on the file's own disk thread, not by the closing of the record.
        if (recovered && !empty && !missing) mediaEnd = recordedMediaEnd(filePath, false, recordCreateDate);
    } catch (const std::exception& error) {
        logWarn("FileConsumer: closing %s failed: %s", filePath.c_str(), error.what());
    } catch (...) {
        logWarn("FileConsumer: closing %s failed", filePath.c_str());
    }
    recordClosing_.start(*this, [this, empty, missing, mediaEnd] {
        try {
            if (empty) {
                logInfo("recording %s/%s received no media: %s is removed and its record closed as removed",
                        appName.c_str(), streamName.c_str(), filePath.c_str());
                index_.markRecordsRemoved(appName, streamName, filePath);
            } else if (!missing) {
                index_.finishRecord(appName, streamName, recordId, playback);
                if (recovered) logRecoveredRecordFinished(*this, mediaEnd);
            } else if (index_.deleteRecordOfMissingFile(recordId, filePath)) {
                logWarn("record index: the record of %s/%s lists %s, which does not exist: the record is deleted, "
                        "not finished",
                        appName.c_str(), streamName.c_str(), filePath.c_str());
            }
        } catch (...) {
            logWarn("FileConsumer: the record of %s could not be closed", filePath.c_str());
        }
        if (keyFrameMode == 2) {
            FlvReindexList::getInstance().remove(filePath);
            logDebug("exit DoCreateFlvWithKeyFrames");
        }
    });
}
