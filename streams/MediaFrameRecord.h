#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class BaseMessage;

// One timestamped FLV tag body on a job connection of the transfer program ("PullStream" and
// "StreamTransfer"), in both directions: [u32 timestamp in ms] [u8 type: 1 video, 0 audio]
// [u32 body length] [the body], integers big-endian. Other types are read whole and skipped by the
// readers. The length comes from the peer: a negative one, or one above kMaxBodyBytes, is refused and
// ends that connection.
struct MediaFrameRecord {
    static constexpr int kHeaderBytes = 9;
    static constexpr int32_t kMaxBodyBytes = 16 << 20;
    static constexpr uint8_t kAudio = 0;
    static constexpr uint8_t kVideo = 1;

    int32_t timestamp = 0;
    uint8_t type = 0;
    std::vector<uint8_t> body;
};

// Appends the record's bytes (header and body) to `out`.
void appendMediaFrameRecord(std::string& out, int32_t timestamp, uint8_t type, const uint8_t* body, size_t length);

// The body length in a record header's last four bytes; false when the peer's length is negative or
// above the cap.
[[nodiscard]] bool decodeMediaFrameLength(const uint8_t lengthBytes[4], int32_t& length);

// The outcome of taking one record from bytes or from a socket. For a socket, the part that failed
// names the log line of the reader.
enum class MediaFrameRead { kRecord, kNeedMore, kTimestampFailed, kTypeFailed, kLengthFailed, kDataFailed };

// One record from the front of `data`; `consumed` is its size when kRecord. kNeedMore when the bytes end
// inside a record; kLengthFailed for a refused length.
MediaFrameRead parseMediaFrameRecord(const uint8_t* data, size_t size, MediaFrameRecord& out, size_t& consumed);

// One record from a blocking socket (the socket's receive time-out ends a stalled peer): each part is
// read whole before the next. Any result but kRecord ends the connection.
MediaFrameRead readMediaFrameRecord(int socket, MediaFrameRecord& out);

// The reader's log line for a failed part ("read timestamp error", ...); "" for kRecord and kNeedMore.
const char* mediaFrameReadError(MediaFrameRead result);

// The audio or video message a record stands for, with the given timestamp; null for other types (the
// readers skip them).
std::unique_ptr<BaseMessage> mediaMessageOf(const MediaFrameRecord& record, int32_t timestamp);
