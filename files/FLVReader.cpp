#include "files/FLVReader.h"

#include "common/File64.h"
#include "common/Log.h"
#include "common/ReadRefusal.h"
#include "files/FlvFormat.h"
#include "media/MessageTypes.h"
#include "common/ServerUtil.h"
#include "media/AmfOutput.h"
#include "media/BooleanObject.h"
#include "media/IntegerObject.h"
#include "media/Tag.h"
#include "netlib/IoBuffer.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

using namespace FlvFormat;


FLVReader::FLVReader(const std::string& path, bool generateMetaData, bool analyzeNow,
                     std::shared_ptr<ClientFiles> client)
    : file_(std::make_unique<File64>()), path_(path), generateMetaData_(generateMetaData) {
    if (!file_->open(path_.c_str(), true, false)) {
        logReadRefusal("Open flv file for reading error", path_, file_->openError());
        file_.reset();
        return;
    }
    charge_.chargeOwn(std::move(client));
    file_->seekToEnd();
    const int64_t length = file_->getPosition();
    length_ = length > 0 ? static_cast<uint64_t>(length) : 0;
    file_->seekToBegin();
    // Signature, version, flags and the header size are not checked: the first tag's previous-tag-size
    // field is always taken at offset 9.
    fillBuffer(kFileHeaderSize);
    if (windowRemaining() >= static_cast<size_t>(kFileHeaderSize)) windowPos_ += kFileHeaderSize;
    if (analyzeNow) analyzeKeyFrames();
}

FLVReader::~FLVReader() {
    if (file_ && !file_->close()) logDebug("close file %s: %s", path_.c_str(), "error");
}

void FLVReader::close() {
    const bool closed = file_ && file_->close();
    logDebug("close file %s: %s", path_.c_str(), closed ? "successfully" : "error");
    file_.reset();
    charge_.release();
}

uint64_t FLVReader::getPosition() const { return filePosition_ - static_cast<uint64_t>(windowRemaining()); }

// The window keeps ending at the file position: the unread bytes move to its start, and the bytes read
// after them fill it up to its size or the end of the file.
void FLVReader::fillBuffer(int64_t wanted) {
    if (!file_) return;
    if (window_.empty()) window_.resize(kReadAheadSize);
    const uint64_t logical = getPosition();
    const int64_t available = logical < length_ ? static_cast<int64_t>(length_ - logical) : 0;
    // At most the window's size: the bound also tells the compiler the move stays inside it.
    const size_t kept = std::min(windowRemaining(), static_cast<size_t>(kReadAheadSize));
    if (static_cast<int64_t>(kept) >= std::min({wanted, static_cast<int64_t>(kReadAheadSize), available})) return;
    std::memmove(window_.data(), windowData(), kept);
    windowPos_ = 0;
    windowEnd_ = kept;
    const int64_t room = std::min(static_cast<int64_t>(kReadAheadSize) - static_cast<int64_t>(kept), available - static_cast<int64_t>(kept));
    const int got = std::max(file_->read(window_.data() + kept, static_cast<int>(room)), 0);
    filePosition_ += static_cast<uint64_t>(got);
    windowEnd_ += static_cast<size_t>(got);
}

// Inside the window only the read position moves; elsewhere the file is positioned and the window
// emptied (the next read fills it). Targets past the end of the file's data stop at its end.
void FLVReader::setPosition(uint64_t target) {
    target = std::min(target, length_);
    const uint64_t windowStart = filePosition_ - static_cast<uint64_t>(windowEnd_);
    if (target >= windowStart && target < filePosition_) {
        windowPos_ = static_cast<size_t>(target - windowStart);
        return;
    }
    if (!file_) return;
    if (file_->seek(target) < 0) {
        logError("FLVReader: cannot seek %s to %" PRIu64, path_.c_str(), target);
        return;
    }
    filePosition_ = target;
    windowPos_ = 0;
    windowEnd_ = 0;
}

bool FLVReader::hasMoreTags() const { return length_ > getPosition() && length_ - getPosition() > 4; }

// Previous tag size (u32), type (u8), body size (u24), timestamp (u24, then its bits 24 to 31 in one
// byte) and stream id (u24, ignored); the tag comes without body. Null when fewer bytes remain.
Tag* FLVReader::readTagHeader() {
    fillBuffer(kTagPrefixSize);
    if (windowRemaining() < static_cast<size_t>(kTagPrefixSize)) return nullptr;
    const uint8_t* header = windowData();
    auto medium = [header](int at) {
        return static_cast<uint32_t>(header[at]) << 16 | static_cast<uint32_t>(header[at + 1]) << 8 | header[at + 2];
    };
    const uint32_t previousTagSize = static_cast<uint32_t>(header[0]) << 24 | medium(1);
    const uint8_t type = header[4];
    const int bodySize = static_cast<int>(medium(5));
    const uint32_t time = medium(8) | static_cast<uint32_t>(header[11]) << 24;
    windowPos_ += kTagPrefixSize;
    return new Tag(type, static_cast<int>(time), bodySize, nullptr, static_cast<int>(previousTagSize));
}

// The next tag with its body, or null at the end of the data. A tag whose body the file does not hold
// ends the data, with one log line: the reader then stands at the end of the file.
Tag* FLVReader::readNextTag() {
    if (!file_) return nullptr;
    const uint64_t start = getPosition();
    std::unique_ptr<Tag> tag(readTagHeader());
    if (!tag) return nullptr;
    const int size = tag->getBodySize();
    if (start + kTagPrefixSize + static_cast<uint64_t>(size) > length_) {
        logError("FLVReader: the tag at %" PRIu64 " of %s ends past the file's data (%" PRIu64 " bytes)", start,
                 path_.c_str(), length_);
        setPosition(length_);
        return nullptr;
    }
    auto body = std::make_unique<IoBuffer>(size);
    if (!copyBody(body.get(), size)) {
        logError("FLVReader: read error in %s at %" PRIu64, path_.c_str(), getPosition());
        setPosition(length_);
        return nullptr;
    }
    tag->setBody(body.release());
    return tag.release();
}

// What the window holds of the body is copied from it; the rest is read from the file straight into
// the body, and the window stays empty until the next header.
bool FLVReader::copyBody(IoBuffer* body, int size) {
    uint8_t* target = body->reserveTail(size);
    const size_t fromWindow = std::min(static_cast<size_t>(size), windowRemaining());
    std::memcpy(target, windowData(), fromWindow);
    windowPos_ += fromWindow;
    const int rest = size - static_cast<int>(fromWindow);
    if (rest > 0) {
        const int got = file_->read(target + fromWindow, rest);
        if (got > 0) filePosition_ += static_cast<uint64_t>(got);
        if (got != rest) return false;
    }
    body->commitWritten(size);
    return true;
}

Tag* FLVReader::readTagRaw() { return readNextTag(); }

Tag* FLVReader::readTag() {
    for (;;) {
        const uint64_t start = getPosition();
        std::unique_ptr<Tag> tag(readNextTag());
        if (!tag) return nullptr;
        if (generateMetaData_ && !metaDataSent_) {
            // The generated onMetaData goes first; the tag just read is read again by the next call.
            setPosition(start);
            analyzeKeyFrames();
            metaDataSent_ = true;
            return buildMetaDataTag();
        }
        if (metaDataSent_ && tag->getDataType() == MessageType::kData) continue;
        return tag.release();
    }
}

// The first body byte of the tag whose previous-tag-size field is at the offset; -1 when unreadable.
int FLVReader::readCodecByte(int64_t previousTagSizeOffset) {
    const uint64_t resume = getPosition();
    setPosition(static_cast<uint64_t>(previousTagSizeOffset));
    std::unique_ptr<Tag> header(readTagHeader());
    int byte = -1;
    if (header && header->getBodySize() > 0) {
        fillBuffer(1);
        if (windowRemaining() > 0) byte = *windowData();
    }
    setPosition(resume);
    return byte;
}

// onMetaData with canSeekToEnd, the duration in whole seconds and the codec ids of the first audio and
// video tags; a codec id is left out when the file has no tag of that kind.
Tag* FLVReader::buildMetaDataTag() {
    if (!file_) return nullptr;
    PropertyMap map;
    const int audioByte = firstAudioPos_ >= 0 ? readCodecByte(firstAudioPos_) : -1;
    if (audioByte >= 0) map.emplace("audiocodecid", std::make_unique<IntegerObject>(audioByte >> 4));
    map.emplace("canSeekToEnd", std::make_unique<BooleanObject>(true));
    map.emplace("duration", std::make_unique<IntegerObject>(duration_ / 1000));
    const int videoByte = firstVideoPos_ >= 0 ? readCodecByte(firstVideoPos_) : -1;
    if (videoByte >= 0) map.emplace("videocodecid", std::make_unique<IntegerObject>(videoByte & 0x0F));
    auto body = new IoBuffer();
    Output output(body);
    output.WriteString("onMetaData");
    output.WriteMap(map);
    return new Tag(MessageType::kData, 0, body->limit(), body, 0);
}
