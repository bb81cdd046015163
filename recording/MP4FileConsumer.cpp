#include "recording/MP4FileConsumer.h"

#include "common/Log.h"
#include "common/ServerUtil.h"
#include "media/IAudioStreamCodec.h"
#include "media/IVideoStreamCodec.h"
#include "media/Message.h"
#include "media/RTMPMessage.h"
#include "media/StreamCodecInfo.h"
#include "netlib/IoBuffer.h"
#include "recording/MP4SegmentMerge.h"
#include "recording/RecordIndexManager.h"
#include "streams/ClientBroadcastStream.h"

#include <cstring>
#include <exception>
#include <memory>
#include <system_error>

#include <unistd.h>

namespace {

constexpr uint8_t kAacSoundFormat = 0xA;
constexpr uint8_t kAacRawFrame = 1;
constexpr size_t kAdtsHeaderBytes = 7;
constexpr int kMaxAdtsFrameBytes = 0x1FFF;

bool isClass(const BaseObject* object, const char* name) { return std::strcmp(object->getClassName(), name) == 0; }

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
    if (finishThread_.joinable()) finishThread_.join();
    stopWriter();  // a recorder deleted without a stop
}

void MP4FileConsumer::start() {
    if (writerThread_.joinable()) return;
    started_ = true;
    accepting_ = true;
    try {
        writerThread_ = std::thread([this] { writeSegments(); });
    } catch (const std::system_error& error) {
        accepting_ = false;
        logError("MP4FileConsumer: no writer thread for %s: %s", filePath.c_str(), error.what());
    }
}

void MP4FileConsumer::pushMessage(RTMPMessage* message, int) {
    if (message == nullptr || !accepting_ || !isClass(message, "RTMPMessage")) return;
    ClientBroadcastStream* source = stream.load();
    BaseMessage* body = message->getBody();
    if (source == nullptr || body == nullptr) return;
    auto* data = dynamic_cast<IStreamData*>(body);
    const IoBuffer* payload = data != nullptr ? data->getData() : nullptr;
    if (payload == nullptr || payload->limit() <= 0) return;
    if (isClass(body, "VideoMessage")) {
        queueVideo(*source, *body, *payload);
    } else if (isClass(body, "AudioMessage")) {
        queueAudio(*source, *body, *payload);
    }
}

void MP4FileConsumer::queueVideo(ClientBroadcastStream& source, BaseMessage& body, const IoBuffer& payload) {
    StreamCodecInfo* codecs = source.m_codecInfo.get();
    if (!videoConfigQueued_ && codecs != nullptr) {
        IVideoStreamCodec* codec = codecs->getVideoCodec();
        std::unique_ptr<IoBuffer> config(codec != nullptr ? codec->getDecoderConfiguration() : nullptr);
        if (config && config->limit() > 0) {
            enqueue({MP4MediaItem::kVideo, 0, std::vector<uint8_t>(config->array(), config->array() + config->limit())});
            videoConfigQueued_ = true;
            logDebug("send the decode configuration data ");
        }
    }
    if (!videoConfigQueued_) return;
    enqueue({MP4MediaItem::kVideo, int64_t(body.getTimestamp()),
             std::vector<uint8_t>(payload.array(), payload.array() + payload.limit())});
}

void MP4FileConsumer::queueAudio(ClientBroadcastStream& source, BaseMessage& body, const IoBuffer& payload) {
    StreamCodecInfo* codecs = source.m_codecInfo.get();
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
    if (!audioConfigPresent_ || bytes[0] >> 4 != kAacSoundFormat || payload.limit() < 2 || bytes[1] != kAacRawFrame) {
        return;
    }
    const size_t frameBytes = size_t(payload.limit()) - 2;
    const int index = source.m_aacSampleIndex;
    MP4MediaItem item{MP4MediaItem::kAudio, int64_t(body.getTimestamp()), {}};
    item.bytes.reserve(kAdtsHeaderBytes + frameBytes);
    putAdtsHeader(item.bytes, index >= 0 && index <= 12 ? index : 4, source.m_aacChannels, frameBytes);
    item.bytes.insert(item.bytes.end(), bytes + 2, bytes + payload.limit());
    enqueue(std::move(item));
}

void MP4FileConsumer::enqueue(MP4MediaItem item) {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back(std::move(item));
    }
    queueWake_.notify_one();
}

void MP4FileConsumer::writeSegments() {
    try {
        MP4SegmentWriter writer(filePath, videoConfigQueued_);
        if (!writer.open()) {
            accepting_ = false;
            std::lock_guard<std::mutex> lock(queueMutex_);
            queue_.clear();
            return;
        }
        logDebug("MP4FileConsumer %s writes segment %d", filePath.c_str(), writer.segmentNumber());
        std::unique_lock<std::mutex> lock(queueMutex_);
        for (;;) {
            queueWake_.wait(lock, [this] { return !queue_.empty() || writerStopping_; });
            if (queue_.empty()) break;  // stopping, and everything queued is written
            std::deque<MP4MediaItem> batch;
            batch.swap(queue_);
            lock.unlock();
            for (const MP4MediaItem& item : batch) writer.write(item);
            lock.lock();
        }
    } catch (const std::exception& error) {
        logWarn("MP4FileConsumer: writing the segment of %s failed: %s", filePath.c_str(), error.what());
    }
    accepting_ = false;
}

void MP4FileConsumer::stopWriter() {
    accepting_ = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        writerStopping_ = true;
    }
    queueWake_.notify_all();
    if (writerThread_.joinable()) writerThread_.join();
}

void MP4FileConsumer::stop() {
    if (stopStarted_) return;  // the finishing thread runs or has run; it sets `finished` itself
    stopStarted_ = true;
    finished = false;
    try {
        finishThread_ = std::thread([this] { finishThread(); });
    } catch (const std::system_error& error) {
        logError("MP4FileConsumer: no thread to finish %s: %s", filePath.c_str(), error.what());
        finishThread();
    }
}

void MP4FileConsumer::finishThread() {
    stopWriter();
    // A stream that closes leaves its segment for the recorder that continues the file or for the
    // recovery at the next start.
    if (closing == 0) {
        try {
            convertToMp4();
        } catch (const std::exception& error) {
            logWarn("MP4FileConsumer: the merge of %s failed: %s", filePath.c_str(), error.what());
        } catch (...) {
            logWarn("MP4FileConsumer: the merge of %s failed", filePath.c_str());
        }
    }
    finished = true;
}

void MP4FileConsumer::convertToMp4() {
    MP4SegmentMerge merge(filePath);
    const MP4SegmentMerge::Result result = merge.run();
    // Without segments a target that is there is already complete: the merge that made it was cut off
    // before the record was closed.
    const bool complete = result == MP4SegmentMerge::Result::Merged ||
                          (result == MP4SegmentMerge::Result::NoSegments &&
                           ServerUtil::getFileSize(filePath) > kEmptySegmentBytes);
    if (complete) {
        index_.finishRecord(appName, streamName, recordId, playback, endDate);
    } else if (!started_ && result == MP4SegmentMerge::Result::NoSegments && ::access(filePath.c_str(), F_OK) != 0) {
        // The recovery of a recording that was stopped before anything was written: a record of no file
        // would be "recovered" again at every start.
        logInfo("MP4FileConsumer: nothing was recorded to %s, its record is closed as removed", filePath.c_str());
        index_.markRecordsRemoved(appName, streamName, filePath);
    }
}
