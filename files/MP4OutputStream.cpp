/*
 * Gathers raw bytes and big-endian integers in a vector, handing it to the sink once it reaches
 * 10240 bytes or on flush; a short sink write latches failed_.
 */
#include "files/MP4OutputStream.h"

#include "files/DataOutputStream.h"

#include <cstddef>

MP4OutputStream::MP4OutputStream(DataOutputStream* sink) : sink_(sink) { buffer_.reserve(kBufferBytes); }

// Checked after appending, so one write can push the buffer past the threshold.
int MP4OutputStream::flushWhenFull(int result) {
    if (buffer_.size() >= static_cast<size_t>(kBufferBytes) && flush() == -1) return -1;
    return result;
}

int MP4OutputStream::write(const void* bytes, int length) {
    if (failed_) return -1;
    if (length > 0) {
        const auto* first = static_cast<const uint8_t*>(bytes);
        buffer_.insert(buffer_.end(), first, first + length);
    }
    return flushWhenFull(length);
}

int MP4OutputStream::writeInt(uint64_t value, int count) {
    if (failed_) return -1;
    for (int k = 0; k < count; ++k) buffer_.push_back(static_cast<uint8_t>(value >> (8 * (count - 1 - k))));
    return flushWhenFull(count);
}

int MP4OutputStream::flush() {
    if (failed_) return -1;
    int length = static_cast<int>(buffer_.size());
    int result = sink_->write(buffer_.data(), length);
    buffer_.clear();
    // The buffer was already cleared, so the unwritten bytes are lost along with the stream.
    if (result != length) {
        failed_ = true;
        return -1;
    }
    return result;
}
