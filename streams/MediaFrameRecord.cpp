/*
 * Writes and reads the records of a job connection: a 9-byte big-endian header of timestamp, type
 * and body length, then the body. appendMediaFrameRecord builds one. parseMediaFrameRecord takes
 * one from a buffer, readMediaFrameRecord from a blocking socket part by part, and both check the
 * peer's length with decodeMediaFrameLength before using it. mediaMessageOf turns audio and video
 * records into messages.
 */
#include "streams/MediaFrameRecord.h"

#include "common/ServerUtil.h"
#include "media/MediaMessages.h"

namespace {

// Most significant byte first: 0x01020304 goes out as 01 02 03 04.
void putBigEndian32(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

// Read as int32, a length with its top bit set comes out negative (FF FF FF FF gives -1), which
// decodeMediaFrameLength refuses.
int32_t getBigEndian32(const uint8_t* in) {
    return static_cast<int32_t>(uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | uint32_t(in[3]));
}

// Each call of the callback copies its bytes after those of the call before, through the cursor in
// target, so the parts land back to back in out.
bool receiveInto(int socket, uint8_t* out, int length) {
    struct Target {
        uint8_t* next;
    } target{out};
    return ServerUtil::receiveExactly(socket, length, [](void* into, const char* data, int count) {
        auto* cursor = static_cast<Target*>(into);
        for (int i = 0; i < count; ++i) *cursor->next++ = static_cast<uint8_t>(data[i]);
    }, &target);
}

}  // namespace

void appendMediaFrameRecord(std::string& out, int32_t timestamp, uint8_t type, const uint8_t* body, size_t length) {
    // A negative timestamp goes out as its 32-bit two's complement and reads back the same through
    // getBigEndian32.
    putBigEndian32(out, static_cast<uint32_t>(timestamp));
    out.push_back(static_cast<char>(type));
    putBigEndian32(out, static_cast<uint32_t>(length));
    out.append(reinterpret_cast<const char*>(body), length);
}

bool decodeMediaFrameLength(const uint8_t lengthBytes[4], int32_t& length) {
    const int32_t value = getBigEndian32(lengthBytes);
    // The cap is 16 << 20, 16777216 bytes.
    if (value < 0 || value > MediaFrameRecord::kMaxBodyBytes) return false;
    length = value;
    return true;
}

MediaFrameRead parseMediaFrameRecord(const uint8_t* data, size_t size, MediaFrameRecord& out, size_t& consumed) {
    // The length, and with it the record's size, is known only once the whole header is there.
    if (size < static_cast<size_t>(MediaFrameRecord::kHeaderBytes)) return MediaFrameRead::kNeedMore;
    int32_t length = 0;
    // The length follows the 4-byte timestamp and the type byte.
    if (!decodeMediaFrameLength(data + 5, length)) return MediaFrameRead::kLengthFailed;
    // A body of 100 bytes makes a record of 109.
    const size_t total = static_cast<size_t>(MediaFrameRecord::kHeaderBytes) + static_cast<size_t>(length);
    if (size < total) return MediaFrameRead::kNeedMore;
    out.timestamp = getBigEndian32(data);
    out.type = data[4];
    out.body.assign(data + MediaFrameRecord::kHeaderBytes, data + total);
    // Set only for kRecord; the caller drops that many bytes from the front.
    consumed = total;
    return MediaFrameRead::kRecord;
}

MediaFrameRead readMediaFrameRecord(int socket, MediaFrameRecord& out) {
    uint8_t field[4];
    // Each part has its own result, so the log tells where the stream broke.
    if (!receiveInto(socket, field, 4)) return MediaFrameRead::kTimestampFailed;
    out.timestamp = getBigEndian32(field);
    if (!receiveInto(socket, &out.type, 1)) return MediaFrameRead::kTypeFailed;
    int32_t length = 0;
    if (!receiveInto(socket, field, 4) || !decodeMediaFrameLength(field, length)) return MediaFrameRead::kLengthFailed;
    out.body.resize(static_cast<size_t>(length));
    // A zero length leaves an empty body and reads nothing more.
    if (length > 0 && !receiveInto(socket, out.body.data(), length)) return MediaFrameRead::kDataFailed;
    return MediaFrameRead::kRecord;
}

const char* mediaFrameReadError(MediaFrameRead result) {
    switch (result) {
        case MediaFrameRead::kTimestampFailed: return "read timestamp error";
        case MediaFrameRead::kTypeFailed: return "read type error";
        case MediaFrameRead::kLengthFailed: return "read data length error";
        case MediaFrameRead::kDataFailed: return "read data error";
        // kRecord and kNeedMore are not errors.
        default: return "";
    }
}

std::unique_ptr<BaseMessage> mediaMessageOf(const MediaFrameRecord& record, int32_t timestamp) {
    std::unique_ptr<BaseMessage> message;
    const int length = static_cast<int>(record.body.size());
    if (record.type == MediaFrameRecord::kVideo) {
        message = std::make_unique<VideoMessage>(record.body.data(), length);
    } else if (record.type == MediaFrameRecord::kAudio) {
        message = std::make_unique<AudioMessage>(record.body.data(), length);
    } else {
        return nullptr;
    }
    // The caller's timestamp, not record.timestamp, so the caller can place the record on its own
    // timeline.
    message->setTimestamp(timestamp);
    return message;
}
