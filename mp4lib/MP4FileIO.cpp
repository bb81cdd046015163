/*
 * Provides the file output and input that the MP4 writer and reader sit on. MP4Output buffers
 * small puts in memory and sends large ones straight to File64. Its position_ counts every
 * accepted byte, buffered or not. Only the first failure is recorded, with its errno; after that,
 * puts do nothing and Flush returns false. MP4Input learns the file size at Open and refuses any
 * read range that does not lie within it.
 */
#include "mp4lib/MP4FileIO.h"

#include <cerrno>
#include <cstring>

namespace mp4lib {

namespace {
// Small puts (table entries, box headers) collect here; media chunks larger than this go straight out.
constexpr size_t kWriteBufferBytes = 64 * 1024;
// File64 moves at most an int's worth of bytes per call.
constexpr size_t kMaxFileCall = size_t(1) << 30;
}  // namespace

// Reserving up front keeps the buffer from reallocating as it fills.
MP4Output::MP4Output() { buffer_.reserve(kWriteBufferBytes); }

MP4Output::~MP4Output() { Close(); }

bool MP4Output::Open(const std::string& path) {
    // Reopening closes any previous file and clears its error, so an earlier failure does not
    // carry over.
    Close();
    error_.clear();
    errorCode_ = 0;
    buffer_.clear();
    position_ = 0;
    open_ = file_.open(path.c_str(), false, false);
    if (!open_) fail("MP4Create");
    return open_;
}

void MP4Output::PutBytes(const void* data, size_t length) {
    if (!open_ || !ok() || length == 0) return;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // For example, with 60 KiB buffered, a 10 KiB put flushes those 60 KiB and then buffers
    // itself. A 100 KiB put flushes and goes straight to the file, and the position advances only
    // if that write succeeds.
    if (buffer_.size() + length > kWriteBufferBytes) {
        if (!Flush()) return;
        if (length >= kWriteBufferBytes) {
            if (writeToFile(bytes, length)) position_ += length;
            return;
        }
    }
    buffer_.insert(buffer_.end(), bytes, bytes + length);
    position_ += length;
}

bool MP4Output::SetPosition(uint64_t position) {
    // Buffered bytes must reach the file at the old position before seeking away.
    if (!Flush()) return false;
    if (file_.seek(position) != int64_t(position)) {
        fail("MP4SetPosition");
        return false;
    }
    position_ = position;
    return true;
}

bool MP4Output::Flush() {
    if (!open_ || !ok()) return false;
    if (buffer_.empty()) return true;
    bool written = writeToFile(buffer_.data(), buffer_.size());
    // The buffer is dropped even when the write failed, since the recorded error stops all further
    // output.
    buffer_.clear();
    return written;
}

bool MP4Output::Close() {
    if (!open_) return ok();
    bool flushed = Flush();
    open_ = false;
    if (!file_.close() && flushed) fail("MP4Close");
    // Returns false if the flush failed, the close failed, or an earlier error was recorded.
    return flushed && ok();
}

bool MP4Output::writeToFile(const uint8_t* data, size_t length) {
    while (length > 0) {
        // Large writes are split into pieces of at most 1 GiB so each fits File64's int length.
        size_t piece = length < kMaxFileCall ? length : kMaxFileCall;
        if (!file_.write(data, int(piece))) {
            fail("MP4WriteBytes");
            return false;
        }
        data += piece;
        length -= piece;
    }
    return true;
}

void MP4Output::fail(const char* operation) {
    if (!ok()) return;
    // errno is read first, before building the message can change it.
    int code = errno;
    errorCode_ = code;
    error_ = std::string(operation) + ": " + file_.getFileName() + ": " + (code != 0 ? std::strerror(code) : "failed");
}

bool MP4Input::Open(const std::string& path) {
    Close();
    if (!file_.open(path.c_str(), true, false)) return false;
    // The size comes from seeking to the end; a negative position means the file cannot be used.
    file_.seekToEnd();
    int64_t size = file_.getPosition();
    if (size < 0) {
        file_.close();
        return false;
    }
    size_ = uint64_t(size);
    open_ = true;
    return true;
}

void MP4Input::Close() {
    if (open_) file_.close();
    open_ = false;
    size_ = 0;
}

bool MP4Input::ReadAt(uint64_t offset, void* buffer, size_t length) {
    // Comparing length with size_ - offset avoids overflowing offset + length. For example, offset
    // size_ - 10 with length 20 fails.
    if (!open_ || offset > size_ || length > size_ - offset) return false;
    if (file_.seek(offset) != int64_t(offset)) return false;
    uint8_t* target = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        size_t piece = length < kMaxFileCall ? length : kMaxFileCall;
        if (file_.read(target, int(piece)) != int(piece)) return false;
        target += piece;
        length -= piece;
    }
    return true;
}

bool MP4Input::ReadAt(uint64_t offset, size_t length, std::vector<uint8_t>* bytes) {
    if (!open_ || offset > size_ || length > size_ - offset) {
        bytes->clear();
        return false;
    }
    bytes->resize(length);
    if (ReadAt(offset, bytes->data(), length)) return true;
    // On failure the vector is emptied, so a caller never sees partly read bytes.
    bytes->clear();
    return false;
}

}  // namespace mp4lib
