// The key-frame side of the FLV reader: the index (cached, loaded or scanned), seeking, and the two
// static probes of a file.
#include "files/FLVReader.h"

#include "common/File64.h"
#include "common/Log.h"
#include "common/ReadRefusal.h"
#include "files/FlvFormat.h"
#include "media/MessageTypes.h"
#include "files/SharedFileIndex.h"
#include "media/AmfInput.h"
#include "media/IntegerObject.h"
#include "media/Tag.h"
#include "netlib/IoBuffer.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstring>

using namespace FlvFormat;

namespace {

int64_t positionOf(uint32_t stored) {
    return stored == KeyFrameMeta::kUnknownPosition ? -1 : static_cast<int64_t>(stored);
}

uint32_t storedPosition(int64_t position) {
    if (position < 0 || position >= KeyFrameMeta::kUnknownPosition) return KeyFrameMeta::kUnknownPosition;
    return static_cast<uint32_t>(position);
}

// The key frames a scan has found so far. Until the first video tag every audio tag is listed, so
// that a file without video can still be seeked; the first video tag drops them.
struct ScanLists {
    bool audioOnly = true;
    std::vector<uint64_t> videoPositions, audioPositions;
    std::vector<uint32_t> videoTimes, audioTimes;
};

}  // namespace

const KeyFrameMeta* FLVReader::analyzeKeyFrames() {
    if (keyFrames_) return keyFrames_.get();
    // Without a file there is nothing to index, and an empty c.meta would hide the file's real index.
    if (!file_) return nullptr;
    // The players of one file share its index while the file stays as this reader opened it.
    using Shared = SharedFileIndex<KeyFrameMeta>;
    Shared::Stamp stamp;
    const bool shareable = Shared::stampOf(path_, &stamp) && static_cast<uint64_t>(stamp.size) == length_;
    if (shareable) keyFrames_ = Shared::instance().find(path_, stamp);
    bool scanned = false;
    if (!keyFrames_) {
        std::unique_ptr<KeyFrameMeta> made = LoadKeyFrameMeta(path_);
        bool saved = true;
        if (!made) {
            made = scanKeyFrames();
            saved = SaveKeyFrameMeta(path_, *made);
            scanned = true;
        }
        keyFrames_ = shareable ? Shared::instance().publish(path_, stamp, std::move(made))
                               : std::shared_ptr<const KeyFrameMeta>(std::move(made));
        // Without a c.meta (a folder that cannot be written) the next reader would scan the file and try
        // to save it again: the index stays in memory for it.
        if (!saved && shareable) (void)Shared::instance().keep(path_, stamp);
    }
    if (!scanned) {  // a scan has set them already, with positions beyond 4 GiB kept
        duration_ = static_cast<int>(keyFrames_->duration);
        firstVideoPos_ = positionOf(keyFrames_->firstVideoPos);
        firstAudioPos_ = positionOf(keyFrames_->firstAudioPos);
    }
    return keyFrames_.get();
}

// Reads the tag headers (and the first body byte of video tags) and jumps over the bodies. A tag counts
// only when its body lies inside the file; the scan ends at the first one that does not, keeping what
// it found before.
std::unique_ptr<KeyFrameMeta> FLVReader::scanKeyFrames() {
    const uint64_t resume = getPosition();
    setPosition(kFileHeaderSize);
    ScanLists lists;
    while (hasMoreTags()) {
        const uint64_t position = getPosition();
        std::unique_ptr<Tag> header(readTagHeader());
        if (!header) break;
        const int type = header->getDataType();
        const int timestamp = header->getTimestamp();
        const uint64_t next = position + kTagPrefixSize + static_cast<uint64_t>(header->getBodySize());
        if (next <= length_) {
            duration_ = std::max(duration_, timestamp);
            if (type == MessageType::kVideo) {
                if (lists.audioOnly) {
                    lists.audioOnly = false;
                    lists.audioPositions.clear();
                    lists.audioTimes.clear();
                }
                if (firstVideoPos_ == -1) firstVideoPos_ = static_cast<int64_t>(position);
                fillBuffer(2);
                const size_t visible = std::min(static_cast<size_t>(header->getBodySize()), windowRemaining());
                if (startsWithKeyFrame(windowData(), visible)) {
                    lists.videoPositions.push_back(position + 4);
                    lists.videoTimes.push_back(static_cast<uint32_t>(timestamp));
                }
            } else if (type == MessageType::kAudio) {
                if (firstAudioPos_ == -1) firstAudioPos_ = static_cast<int64_t>(position);
                if (lists.audioOnly) {
                    lists.audioPositions.push_back(position + 4);
                    lists.audioTimes.push_back(static_cast<uint32_t>(timestamp));
                }
            }
        }
        // A complete file's last tag ends 4 bytes before its end, at the final previous-tag-size field.
        if (next >= length_) {
            logError("FLVReader: New position exceeds limit. newPosition=%" PRIu64 ", GetTotalBytes()=%" PRIu64,
                     next, length_);
            break;
        }
        setPosition(next);
    }
    setPosition(resume);

    auto index = std::make_unique<KeyFrameMeta>();
    index->duration = static_cast<uint32_t>(duration_);
    index->audioOnly = lists.audioOnly ? 1 : 0;
    index->firstAudioPos = storedPosition(firstAudioPos_);
    index->firstVideoPos = storedPosition(firstVideoPos_);
    index->positions = std::move(lists.audioOnly ? lists.audioPositions : lists.videoPositions);
    index->times = std::move(lists.audioOnly ? lists.audioTimes : lists.videoTimes);
    return index;
}

int FLVReader::seek(int milliseconds) {
    const KeyFrameMeta* index = analyzeKeyFrames();
    if (index == nullptr || index->positions.empty()) return milliseconds;
    if (milliseconds >= duration_) {
        setPosition(length_);
        return duration_;
    }
    size_t chosen = 0;
    for (size_t i = 0; i < index->times.size(); ++i) {
        if (static_cast<int64_t>(index->times[i]) > milliseconds) break;
        chosen = i;
    }
    // Playback starts at the previous-tag-size field before the key frame's tag header.
    const uint64_t header = index->positions[chosen];
    setPosition(header >= 4 ? header - 4 : 0);
    // A tag time reads as a signed value; the 4 ms lead saturates at the smallest one.
    const int64_t time = static_cast<int>(index->times[chosen]);
    return static_cast<int>(std::max<int64_t>(time - 4, INT_MIN));
}

int FLVReader::getDuration(const std::string& path, uint64_t* endOffset, bool* opened) {
    File64 file;
    const bool isOpen = file.open(path.c_str(), true, false);
    if (opened != nullptr) *opened = isOpen;
    if (!isOpen) {
        logReadRefusal("read file error", path, file.openError());
        return 0;
    }
    logDebug("8 Open file successfully %s", path.c_str());
    file.seekToEnd();
    const int64_t end = file.getPosition();
    const uint64_t length = end > 0 ? static_cast<uint64_t>(end) : 0;
    int result = 0;
    if (length > 12) {
        // The first tag header follows the 9-byte file header and the first previous-tag-size field.
        uint64_t offset = 13;
        if (endOffset != nullptr) *endOffset = offset;
        file.seek(offset);
        uint8_t head[8];
        uint8_t trailer[4];
        while (length - offset >= 10 && file.read(head, 8) == 8) {
            const uint64_t size = uint64_t(head[1]) << 16 | uint64_t(head[2]) << 8 | head[3];
            const uint32_t timestamp = uint32_t(head[7]) << 24 | uint32_t(head[4]) << 16 | uint32_t(head[5]) << 8 | head[6];
            // Stream id (3 bytes), body and the trailing previous-tag size.
            if (length - offset - 8 < size + 7) break;
            if (file.seek(offset + 8 + size + 3) < 0 || file.read(trailer, 4) != 4) break;
            const uint64_t previousTagSize =
                uint64_t(trailer[0]) << 24 | uint64_t(trailer[1]) << 16 | uint64_t(trailer[2]) << 8 | trailer[3];
            if (previousTagSize != size + 11) break;
            result = static_cast<int>(timestamp);
            offset += 8 + size + 7;
            if (endOffset != nullptr) *endOffset = offset;
        }
    }
    const bool closed = file.close();
    logDebug("close file %s: %s", path.c_str(), closed ? "successfully" : "error");
    return result;
}

int FLVReader::getVideoDataRate(const std::string& path) {
    FLVReader reader(path, true, true);
    std::unique_ptr<Tag> tag(reader.readTagRaw());
    if (!tag || tag->getDataType() != MessageType::kData || tag->getBody() == nullptr) return 0;
    Input input(tag->getBody());
    std::string name;
    if (input.ReadDataType() != AmfMarker::String || !input.ReadString(name)) return 0;
    PropertyMap map;
    if (input.ReadDataType() != AmfMarker::EcmaArray || !input.ReadMixedArray(map)) return 0;
    const auto found = map.find("videodatarate");
    if (found == map.end() || !found->second || std::strcmp(found->second->getClassName(), "IntegerObject") != 0) {
        return 0;
    }
    return static_cast<const IntegerObject*>(found->second.get())->getValue();
}
