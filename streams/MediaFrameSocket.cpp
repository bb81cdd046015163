#include "streams/MediaFrameSocket.h"

#include "common/ServerUtil.h"
#include "media/MediaMessages.h"

namespace {

int32_t getBigEndian32(const uint8_t* in) {
    return static_cast<int32_t>(uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | uint32_t(in[3]));
}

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

MediaFrameRead readMediaFrameRecord(int socket, MediaFrameRecord& out) {
    uint8_t field[4];
    if (!receiveInto(socket, field, 4)) return MediaFrameRead::kTimestampFailed;
    out.timestamp = getBigEndian32(field);
    if (!receiveInto(socket, &out.type, 1)) return MediaFrameRead::kTypeFailed;
    uint32_t length = 0;
    if (!receiveInto(socket, field, 4) || !readMediaFrameBodyLength(field, length)) return MediaFrameRead::kLengthFailed;
    out.body.resize(length);
    if (length > 0 && !receiveInto(socket, out.body.data(), static_cast<int>(length))) return MediaFrameRead::kDataFailed;
    return MediaFrameRead::kRecord;
}

const char* mediaFrameReadError(MediaFrameRead result) {
    switch (result) {
        case MediaFrameRead::kTimestampFailed: return "read timestamp error";
        case MediaFrameRead::kTypeFailed: return "read type error";
        case MediaFrameRead::kLengthFailed: return "read data length error";
        case MediaFrameRead::kDataFailed: return "read data error";
        default: return "";
    }
}

std::unique_ptr<BaseMessage> mediaMessageOf(const MediaFrameRecord& record, int32_t timestamp) {
    std::unique_ptr<BaseMessage> message;
    const int length = static_cast<int>(record.body.size());
    if (record.type == kMediaFrameVideo) {
        message = std::make_unique<VideoMessage>(record.body.data(), length);
    } else if (record.type == kMediaFrameAudio) {
        message = std::make_unique<AudioMessage>(record.body.data(), length);
    } else {
        return nullptr;
    }
    message->setTimestamp(timestamp);
    return message;
}
