/*
 * Decodes the fixed-size fields of RTMP control messages from a body. Each read first checks the
 * bytes remaining, so a short or null body makes decode return false instead of reading past the
 * limit.
 */
#include "media/ControlMessages.h"

#include "netlib/IoBuffer.h"

namespace {

bool readInt(IoBuffer* body, int& value) {
    if (body == nullptr || body->remaining() < 4) return false;
    value = body->getInt();
    return true;
}

}  // namespace

bool ChunkSizeMessage::decode(RtmpContext*, Header*, IoBuffer* body) {
    return readInt(body, chunkSize_);
}

bool BytesReadMessage::decode(RtmpContext*, Header*, IoBuffer* body) {
    return readInt(body, bytesRead_);
}

bool PingMessage::decode(RtmpContext*, Header*, IoBuffer* body) {
    // Six bytes cover the u16 event type and value 1. For example, an 8-byte body then fails on
    // value 2, because 2 bytes remain where 4 are needed.
    if (body == nullptr || body->remaining() < 6) return false;
    eventType_ = static_cast<uint16_t>(body->getShort());
    value1_ = body->getInt();
    if (body->hasRemaining() && !readInt(body, value2_)) return false;
    if (body->hasRemaining() && !readInt(body, value3_)) return false;
    return true;
}

bool ServerBWMessage::decode(RtmpContext*, Header*, IoBuffer* body) {
    return readInt(body, windowSize_);
}

bool ClientBWMessage::decode(RtmpContext*, Header*, IoBuffer* body) {
    if (!readInt(body, windowSize_) || body->remaining() < 1) return false;
    limitType_ = static_cast<uint8_t>(body->get());
    return true;
}
