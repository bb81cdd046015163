/*
 * Reads big-endian values for the box parser through a window of file bytes. readBytes copies from
 * the window and calls fill to reload it at the current position whenever the position lies
 * outside it; readUInt and readString are built on readBytes. seekRaw switches to raw mode for
 * good: fill and readBytes then refuse, and only readRaw reads. enterBox and leaveBox count box
 * nesting, and noteDamage records that the parse met a damaged box.
 */
#include "files/MP4DataStream.h"

#include "common/File64.h"
#include "common/Log.h"

#include <algorithm>
#include <cstring>

namespace {

// Deeper than any real file (moov/trak/mdia/minf/stbl/stsd/avc1/pasp/avcC is nine levels).
constexpr int kMaxBoxDepth = 32;

}  // namespace

// The size is measured once, here. A negative position from the seek gives size 0, so every
// buffered read then fails.
MP4DataStream::MP4DataStream(File64* file) : file_(file) {
    file_->seekToEnd();
    int64_t length = file_->getPosition();
    fileSize_ = length > 0 ? static_cast<uint64_t>(length) : 0;
    file_->seekToBegin();
}

bool MP4DataStream::fill() {
    // Returns false in raw mode and at the end of the file, so readBytes stops instead of looping.
    if (raw_ || position_ >= fileSize_) return false;
    // The window never passes the end of the file. For example, a 5 MB file read at position 4 MB
    // gets a 1 MB window.
    uint64_t wanted = std::min<uint64_t>(kWindowBytes, fileSize_ - position_);
    window_.resize(wanted);
    windowStart_ = position_;
    uint64_t got = 0;
    // If the seek lands anywhere else, nothing is read, the window is left empty and fill returns
    // false.
    if (file_->seek(position_) == static_cast<int64_t>(position_)) {
        while (got < wanted) {
            int n = file_->read(window_.data() + got, static_cast<int>(wanted - got));
            if (n <= 0) break;
            got += static_cast<uint64_t>(n);
        }
    }
    // The window is trimmed to the bytes actually read, so the in-window test only ever covers
    // real bytes.
    window_.resize(got);
    return got > 0;
}

bool MP4DataStream::readBytes(uint8_t* target, uint64_t count) {
    // The test is written as `count > fileSize_ - position_` so that `position_ + count` cannot
    // overflow.
    if (raw_ || position_ > fileSize_ || count > fileSize_ - position_) return false;
    uint64_t start = position_;
    while (count > 0) {
        bool inWindow = position_ >= windowStart_ && position_ - windowStart_ < window_.size();
        if (!inWindow && !fill()) {
            // A failed read restores the starting position, so the caller sees no partial advance.
            position_ = start;
            return false;
        }
        uint64_t at = position_ - windowStart_;
        uint64_t n = std::min<uint64_t>(count, window_.size() - at);
        std::memcpy(target, window_.data() + at, n);
        target += n;
        position_ += n;
        count -= n;
    }
    return true;
}

uint64_t MP4DataStream::readUInt(int byteCount) {
    uint8_t bytes[8];
    if (byteCount < 1 || byteCount > 8 || !readBytes(bytes, static_cast<uint64_t>(byteCount))) return ~uint64_t(0);
    uint64_t value = 0;
    // Most significant byte first: for example, bytes 00 00 01 02 give 258.
    for (int i = 0; i < byteCount; ++i) value = (value << 8) | bytes[i];
    return value;
}

std::string MP4DataStream::readString(int byteCount) {
    std::string text(static_cast<size_t>(std::max(byteCount, 0)), '\0');
    if (!readBytes(reinterpret_cast<uint8_t*>(text.data()), text.size())) return std::string();
    return text;
}

void MP4DataStream::seekRaw(uint64_t offset) {
    raw_ = true;
    // Swapping with an empty vector releases the window's memory, which clear alone would keep.
    std::vector<uint8_t>().swap(window_);
    windowStart_ = 0;
    position_ = offset;
    file_->seek(offset);
}

int MP4DataStream::readRaw(void* buffer, int count) {
    int n = file_->read(buffer, count);
    // Only bytes actually read advance the position; 0 and -1 leave it unchanged.
    if (n > 0) position_ += static_cast<uint64_t>(n);
    return n;
}

bool MP4DataStream::enterBox() {
    if (depth_ >= kMaxBoxDepth) {
        logWarn("mp4 boxes nested deeper than %d levels at %llu, the parse stops there", kMaxBoxDepth,
                static_cast<unsigned long long>(position_));
        noteDamage();
        return false;
    }
    ++depth_;
    return true;
}
