#include "rtmp/RtmpProtocolEncoder.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "common/Log.h"
#include "common/ServerUtil.h"
#include "media/AggregateMessage.h"
#include "media/ControlMessages.h"
#include "media/MediaMessages.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "rtmp/ChunkFormat.h"
#include "rtmp/InvokeMessage.h"
#include "rtmp/MessageEncoderUtil.h"
#include "rtmp/Packet.h"
#include "rtmp/RtmpContext.h"

using namespace chunkformat;

namespace {

// The payload of an audio, video or data message (still owned by the message), or null.
IoBuffer* payloadOf(const Header& header, BaseMessage* message) {
    if (header.dataType != 8 && header.dataType != 9 && header.dataType != 18) return nullptr;
    auto* streamData = dynamic_cast<IStreamData*>(message);
    return streamData ? streamData->getData() : nullptr;
}

}  // namespace

void RtmpProtocolEncoder::encode(IoSession* session, BaseObject* message, ProtocolEncoderOutput* output) {
    auto* context = static_cast<RtmpContext*>(session->getAttribute("protocol_context"));
    bool isBuffer = std::strcmp(message->getClassName(), "IoBuffer") == 0;
    if (!context) {
        // The session does not delete buffers written to it: they belong to the send queue.
        if (isBuffer) delete message;
        return;
    }
    std::lock_guard<std::mutex> lock(context->writeMutex());
    if (isBuffer) {
        output->write(static_cast<IoBuffer*>(message));
        return;
    }
    IoBuffer* encoded = encodePacket(context, static_cast<Packet*>(message));
    if (encoded) output->write(encoded);
}

IoBuffer* RtmpProtocolEncoder::encodePacket(RtmpContext* context, Packet* packet) {
    Header* header = packet->getHeader();
    BaseMessage* message = packet->getMessage();
    if (!header || !message) return nullptr;
    int newChunkSize = 0;
    if (std::strcmp(message->getClassName(), "ChunkSizeMessage") == 0) {
        newChunkSize = static_cast<ChunkSizeMessage*>(message)->getChunkSize();
        if (newChunkSize < 1) {
            logError("RTMP chunk size %d not sent: it must be positive", newChunkSize);
            return nullptr;
        }
    }
    // Audio, video and data payloads are chunked straight from the message; the other types get
    // their body written first.
    std::unique_ptr<IoBuffer> written;
    IoBuffer* body = payloadOf(*header, message);
    if (!body) {
        written.reset(encodeMessage(context, *header, message));
        body = written.get();
    }
    if (!body) return nullptr;
    int bodyLength = body->limit();
    if (bodyLength > kMaxMessageSize) {
        logError("RTMP message of %d bytes on channel %d not sent: too large", bodyLength, header->channelId);
        return nullptr;
    }
    header->size = bodyLength;

    int channelId = header->channelId;
    Header* last = context->getLastWrittenHeader(channelId);
    int format = chooseFormat(context, *header, last);
    int headerSize = calculateHeaderSize(context, *header, last);
    int chunkSize = context->writeChunkSize;
    int chunks = (bodyLength + chunkSize - 1) / chunkSize;
    int basicLength = basicHeaderLengthForChannel(channelId);
    IoBuffer* out = new IoBuffer(headerSize + 4 + bodyLength + (chunks > 1 ? chunks - 1 : 0) * (basicLength + 4));

    encodeHeader(context, *header, last, format, out);
    const uint8_t* bytes = bytesOf(body);
    int offset = 0;
    while (bodyLength - offset > chunkSize) {
        out->putBytes(bytes + offset, chunkSize);
        offset += chunkSize;
        // Continuation chunks repeat an extended timestamp field, as standard peers write and expect.
        ServerUtil::encodeHeaderByte(out, 3, channelId);
        if (header->extendedTimestamp) out->putInt(static_cast<int>(header->timestampField));
    }
    out->putBytes(bytes + offset, bodyLength - offset);

    if (format == 0) context->setLastWrittenTime(channelId, header->time());
    context->setLastWrittenHeader(channelId, header->clone());
    // The peer applies a new chunk size to the chunks after this message, so it is chunked with the
    // old one (the same bytes unless either size is below the 4-byte body).
    if (newChunkSize > 0) context->writeChunkSize = newChunkSize;
    return out;
}

IoBuffer* RtmpProtocolEncoder::encodeMessage(RtmpContext*, const Header& header, BaseMessage* message) {
    switch (header.dataType) {
        case 1: return MessageEncoderUtil::encodeChunkSize(static_cast<ChunkSizeMessage*>(message));
        case 3: return MessageEncoderUtil::encodeBytesRead(static_cast<BytesReadMessage*>(message));
        case 4: return MessageEncoderUtil::encodePing(static_cast<PingMessage*>(message));
        case 5: return MessageEncoderUtil::encodeServerBW(static_cast<ServerBWMessage*>(message));
        case 6: return MessageEncoderUtil::encodeClientBW(static_cast<ClientBWMessage*>(message));
        case 8:
        case 9:
        case 18: {
            IoBuffer* payload = payloadOf(header, message);
            if (!payload) return nullptr;
            IoBuffer* body = new IoBuffer(payload->limit());
            body->putBytes(payload->array(), payload->limit());
            return body;
        }
        case 20: return MessageEncoderUtil::encodeInvoke(static_cast<InvokeMessage*>(message));
        default: return nullptr;
    }
}

int RtmpProtocolEncoder::chooseFormat(RtmpContext*, const Header& header, const Header* last) {
    if (!last) return 0;
    int32_t delta = ServerUtil::diffTimestamps(header.time(), last->time());
    if (header.streamId != last->streamId || delta < 0) return 0;
    if (header.size != last->size || header.dataType != last->dataType) return 1;
    // A format-3 header makes the peer add the last timestamp field again (after a format-0 header
    // that field is the absolute time), so it fits only when that is exactly the delta wanted.
    if (!last->extendedTimestamp && static_cast<uint32_t>(delta) == last->timestampField) return 3;
    return 2;
}

int RtmpProtocolEncoder::calculateHeaderSize(RtmpContext* context, const Header& header, const Header* last) {
    return basicHeaderLengthForChannel(header.channelId) + messageHeaderLength(chooseFormat(context, header, last));
}

void RtmpProtocolEncoder::encodeHeader(RtmpContext*, Header& header, const Header* last, int format, IoBuffer* out) {
    int time = header.time();
    uint32_t field = 0;
    if (format == 0) {
        field = static_cast<uint32_t>(time);
    } else if (format == 3) {
        field = last->timestampField;
    } else {
        field = static_cast<uint32_t>(ServerUtil::diffTimestamps(time, last->time()));
    }
    // Format 3 is only chosen for a field that needed no extension.
    bool extended = format != 3 && field >= kExtendedMarker;
    ServerUtil::encodeHeaderByte(out, format, header.channelId);
    if (format <= 2) ServerUtil::writeMediumInt(out, static_cast<int>(extended ? kExtendedMarker : field));
    if (format <= 1) {
        ServerUtil::writeMediumInt(out, header.size);
        out->put(header.dataType);
    }
    if (format == 0) ServerUtil::writeReverseInt(out, header.streamId);
    if (extended) out->putInt(static_cast<int>(field));

    if (format == 0) {
        header.setTimer(time);
    } else {
        header.timer = last->time();
        header.timerDelta = static_cast<int>(field);
    }
    header.timestampField = field;
    header.extendedTimestamp = extended;
}
