#include "files/FLVWriter.h"

#include "common/File64.h"
#include "common/OpenForWriting.h"
#include "common/Log.h"
#include "files/FlvFormat.h"
#include "media/MessageTypes.h"
#include "common/ServerUtil.h"
#include "media/AmfOutput.h"
#include "media/BooleanObject.h"
#include "media/IntegerObject.h"
#include "media/Tag.h"
#include "netlib/IoBuffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

using namespace FlvFormat;

namespace {

// An appended file's "duration" is looked for in its first bytes only: its onMetaData comes first.
constexpr size_t kDurationSearchSize = 512000;

// The first-position fields are 32-bit; a first tag beyond them counts as unknown.
uint32_t firstPosition(int64_t previousTagSizeOffset) {
    if (previousTagSizeOffset < 0 || previousTagSizeOffset >= KeyFrameMeta::kUnknownPosition) {
        return KeyFrameMeta::kUnknownPosition;
    }
    return static_cast<uint32_t>(previousTagSizeOffset);
}

}  // namespace

FLVWriter::FLVWriter(File64* file, bool append, const std::string& path, int keyFrameMode,
                     std::unique_ptr<KeyFrameMeta> existingIndex)
    : file_(file),
      header_(std::make_unique<IoBuffer>(16)),
      keyFrameMode_(keyFrameMode),
      append_(append),
      path_(path) {
    if (!append_) (void)writeHeader();
    if (keyFrameMode_ == 1) {
        openSideFile(path_ + ".dec", decoderConfig_);
        openSideFile(path_ + ".adc", audioConfig_);
        index_ = existingIndex ? std::move(existingIndex) : std::make_unique<KeyFrameMeta>();
    }
}

FLVWriter::~FLVWriter() {
    closeUnusedSideFile(path_ + ".dec", decoderConfig_);
    closeUnusedSideFile(path_ + ".adc", audioConfig_);
    if (index_) {
        logDebug("save key frame metadata %s", path_.c_str());
        (void)SaveKeyFrameMeta(path_, *index_);
    }
}

// A side file that exists already belongs to the earlier recording this one appends to: keep it.
void FLVWriter::openSideFile(const std::string& sidePath, std::FILE*& handle) {
    int fd = openRegularFileForWriting(sidePath, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        if (fd != kNotRegularFile && errno != EEXIST) logError("open %s error %d", sidePath.c_str(), errno);
        return;
    }
    handle = fdopen(fd, "wb");
    if (handle == nullptr) {
        logError("open %s error %d", sidePath.c_str(), errno);
        ::close(fd);
        return;
    }
    logDebug("open %s successfully ", sidePath.c_str());
}

void FLVWriter::closeUnusedSideFile(const std::string& sidePath, std::FILE*& handle) {
    if (handle == nullptr) return;
    std::fclose(handle);
    handle = nullptr;
    logDebug("delete file %s", sidePath.c_str());
    ::unlink(sidePath.c_str());
}

bool FLVWriter::writeHeader() {
    static const uint8_t header[13] = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    return file_->write(header, sizeof(header));
}

std::unique_ptr<IoBuffer> FLVWriter::metaDataBody(double durationSeconds, int videoCodecId, int audioCodecId) const {
    PropertyMap map;
    map.emplace("duration", std::make_unique<IntegerObject>(static_cast<int>(durationSeconds)));
    map.emplace("videocodecid", std::make_unique<IntegerObject>(videoCodecId));
    map.emplace("audiocodecid", std::make_unique<IntegerObject>(audioCodecId));
    map.emplace("videodatarate", std::make_unique<IntegerObject>(videoDataRate_));
    map.emplace("canSeekToEnd", std::make_unique<BooleanObject>(true));
    auto body = std::make_unique<IoBuffer>(kMetaDataBodySize);
    Output output(body.get());
    output.WriteString("onMetaData");
    output.WriteMap(map);
    return body;
}

bool FLVWriter::writeMetaData(double durationSeconds, int videoCodecId, int audioCodecId) {
    const int64_t offset = file_->getPosition();
    IoBuffer* body = metaDataBody(durationSeconds, videoCodecId, audioCodecId).release();
    Tag tag(MessageType::kData, 0, body->limit(), body, 0);
    if (!writeTag(&tag, true)) return false;
    metaDataOffset_ = offset;
    return true;
}

bool FLVWriter::writeTag(const Tag* tag, bool metaDataWrite) {
    writeError_ = 0;
    if (!append_ && !written_ && !metaDataWrite) {
        if (!writeMetaData(0, -1, -1)) return false;
        if (tag->getDataType() == MessageType::kData) return true;
    }
    const int size = tag->getBodySize();
    IoBuffer* body = tag->getBody();
    // The declared size goes into the header and the trailing size, so the body must hold that many
    // bytes, or every later tag would be read from the wrong offset.
    if (size <= 0 || size > kMaxBodySize || body == nullptr || body->remaining() < size) return false;
    const uint8_t* bytes = body->array() + body->position();
    const int type = tag->getDataType();
    const int timestamp = tag->getTimestamp();

    const int64_t start = file_->getPosition();
    if (!putTag(type, timestamp, bytes, size)) {
        // What part of the tag the file took goes again, so that readers find the file ending on its
        // last whole tag and the next tag follows that one.
        if (start >= 0 && file_->truncate(static_cast<uint64_t>(start))) file_->seek(static_cast<uint64_t>(start));
        return false;
    }
    if (index_) updateIndex(tag, bytes, size, start);
    copySequenceHeader(tag, bytes, size);
    written_ = true;

    if (type == MessageType::kAudio && audioCodecId_ == -1) audioCodecId_ = bytes[0] >> 4;
    if (type == MessageType::kVideo && videoCodecId_ == -1) videoCodecId_ = bytes[0] & 0x0F;
    if (timestamp > lastTimestamp_) lastTimestamp_ = timestamp;
    return true;
}

bool FLVWriter::putTag(int type, int timestamp, const uint8_t* bytes, int size) {
    header_->clear();
    header_->put(type);
    ServerUtil::writeMediumInt(header_.get(), size);
    ServerUtil::writeMediumInt(header_.get(), timestamp & 0xFFFFFF);
    header_->put((timestamp >> 24) & 0xFF);
    ServerUtil::writeMediumInt(header_.get(), 0);
    header_->putInt(size + kTagHeaderSize);  // the trailing size, after the header's 11 bytes
    errno = 0;
    const bool written = file_->write(header_->array(), kTagHeaderSize) && file_->write(bytes, size) &&
                         file_->write(header_->array() + kTagHeaderSize, 4);
    if (!written) writeError_ = errno != 0 ? errno : EIO;
    return written;
}

void FLVWriter::updateIndex(const Tag* tag, const uint8_t* body, int bodyLength, int64_t position) {
    const int type = tag->getDataType();
    if (type != MessageType::kAudio && type != MessageType::kVideo) return;
    uint32_t& first = type == MessageType::kAudio ? index_->firstAudioPos : index_->firstVideoPos;
    if (first == KeyFrameMeta::kUnknownPosition) first = firstPosition(position - 4);
    if (type != MessageType::kVideo) return;
    if (bodyLength > 0 && startsWithKeyFrame(body, static_cast<size_t>(bodyLength)) && position >= 0) {
        index_->positions.push_back(static_cast<uint64_t>(position));
        index_->times.push_back(static_cast<uint32_t>(tag->getTimestamp()));
    }
    index_->duration = static_cast<uint32_t>(tag->getTimestamp());
}

// The first AAC and AVC sequence headers (packet type 0) are kept whole, once, in the side files.
void FLVWriter::copySequenceHeader(const Tag* tag, const uint8_t* body, int bodyLength) {
    if (bodyLength < 2 || body[1] != 0) return;
    std::FILE** handle = nullptr;
    if (tag->getDataType() == MessageType::kAudio && (body[0] >> 4) == kAacSoundFormat) handle = &audioConfig_;
    if (tag->getDataType() == MessageType::kVideo && (body[0] & 0x0F) == kAvcCodecId) handle = &decoderConfig_;
    if (handle == nullptr || *handle == nullptr) return;
    std::fwrite(body, 1, static_cast<size_t>(bodyLength), *handle);
    std::fclose(*handle);
    *handle = nullptr;
}

void FLVWriter::finish() {
    const int64_t resume = file_->getPosition();
    if (metaDataOffset_ > 0) {
        file_->seek(static_cast<uint64_t>(metaDataOffset_));
        // Same names, same number widths: the tag keeps its size and overwrites itself exactly. Written
        // in place, so a failure cuts nothing.
        const std::unique_ptr<IoBuffer> body = metaDataBody(lastTimestamp_ * 0.001, videoCodecId_, audioCodecId_);
        (void)putTag(MessageType::kData, 0, body->array() + body->position(), body->limit());
    } else if (append_) {
        patchAppendedDuration();
    } else {
        return;
    }
    if (resume >= 0) file_->seek(static_cast<uint64_t>(resume));
}

// The earlier recording's onMetaData holds "duration" followed by its AMF0 number (marker 0 and eight
// bytes): only those nine bytes change. Any other value there would change its length, so it is left.
void FLVWriter::patchAppendedDuration() {
    std::FILE* in = std::fopen(path_.c_str(), "rbe");
    if (in == nullptr) return;
    std::vector<char> head(kDurationSearchSize);
    const size_t got = std::fread(head.data(), 1, head.size(), in);
    std::fclose(in);
    static const char kName[] = "duration";
    const size_t nameLength = sizeof(kName) - 1;
    for (size_t p = 0; p + nameLength <= got; ++p) {
        if (std::memcmp(head.data() + p, kName, nameLength) != 0) continue;
        if (p + nameLength + 9 > got || head[p + nameLength] != 0) return;
        header_->clear();
        header_->put(0);
        header_->putDouble(static_cast<double>(static_cast<int>(lastTimestamp_ * 0.001)));
        file_->seek(p + nameLength);
        (void)file_->write(header_->array(), header_->limit());
        return;
    }
}
