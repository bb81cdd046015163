#pragma once

#include <cstdint>
#include <vector>

class DataOutputStream;

// A buffered big-endian writer over a byte sink: bytes gather in a 10240-byte buffer and are handed to
// the sink when the buffer is full and on flush. Once the sink has refused bytes the stream stays
// failed: later writes return -1 without buffering, so a copy loop stops at once.
//
// The destructor does not flush; callers flush first. One thread at a time.
class MP4OutputStream {
public:
    static constexpr int kBufferBytes = 10240;

    // The sink is not owned and must outlive the stream.
    explicit MP4OutputStream(DataOutputStream* sink);
    MP4OutputStream(const MP4OutputStream&) = delete;
    MP4OutputStream& operator=(const MP4OutputStream&) = delete;

    // `length`, or -1 when the sink failed (now or before).
    int write(const void* bytes, int length);
    // The low `count` bytes of the value (count = 1..8), most significant first; `count` or -1.
    int writeInt(uint64_t value, int count);
    // Hands every buffered byte to the sink (also none at all) and empties the buffer; the sink's result.
    int flush();

    bool failed() const { return failed_; }

private:
    int flushWhenFull(int result);

    DataOutputStream* sink_;
    std::vector<uint8_t> buffer_;
    bool failed_ = false;
};
