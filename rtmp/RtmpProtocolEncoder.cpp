#include "rtmp/RtmpProtocolEncoder.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "common/Log.h"
#include "common/ServerUtil.h"
#include "media/AggregateMessage.h"
#include "media/ControlMessages.h"
#include "media/MediaMessages.h"
#include "media/MessageTypes.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "netlib/SharedBytes.h"
#include "rtmp/ChunkFormat.h"
#include "rtmp/InvokeMessage.h"
#include "rtmp/MessageEncoderUtil.h"
#include "rtmp/Packet.h"
#include "rtmp/RtmpContext.h"

using namespace chunkformat;

namespace {

// The payload of an audio, video or data message (still owned by the message), or null.
IoBuffer* payloadOf(const Header& header, BaseMessage* message) {
    if (header.dataType != MessageType::kAudio && header.dataType != MessageType::kVideo &&
        header.dataType != MessageType::kData) {
        return nullptr;
    }
    auto* streamData = dynamic_cast<IStreamData*>(message);
    return streamData ? streamData->getData() : nullptr;
}

// The shared chunks of one form: RTMP's tag, the chunk size and the chunk stream.
uint64_t sharedFormKey(int chunkSize, int channelId) {
    return (uint64_t{'R'} << 56) | (static_cast<uint64_t>(chunkSize) << 24) | static_cast<uint64_t>(channelId);
}

// The body after the first chunk's header, piece by piece to `append`: every chunk but the last
// followed by a format-3 header (`continuation`, with the extended timestamp when the message needs
// it), then the last chunk.
template <typename Append>
void writeChunks(const uint8_t* bytes, int length, int chunkSize, const uint8_t* continuation,
                 int continuationLength, Append append) {
    int offset = 0;
    while (length - offset > chunkSize) {
        append(bytes + offset, chunkSize);
        offset += chunkSize;
        append(continuation, continuationLength);
    }
    append(bytes + offset, length - offset);
}

void writeChunks(IoBuffer* out, const uint8_t* bytes, int length, int chunkSize, const uint8_t* continuation,
                 int continuationLength) {
    writeChunks(bytes, length, chunkSize, continuation, continuationLength,
                [out](const uint8_t* piece, int pieceLength) { out->putBytes(piece, pieceLength); });
}

// The format-3 header that continues a message on the channel: its basic header and, when the message
// needs it, the extended timestamp field again, as standard peers write and expect.
HeaderBytes continuationHeader(const Header& header) {
    HeaderBytes out;
    ServerUtil::encodeHeaderByte(&out, 3, header.channelId);
    if (header.extendedTimestamp) out.putInt(static_cast<int>(header.timestampField));
    return out;
}

int chunkCount(int length, int chunkSize) { return (length + chunkSize - 1) / chunkSize; }

}  // namespace

void RtmpProtocolEncoder::encode(IoSession* session, BaseObject* message, ProtocolEncoderOutput* output) {
    auto* context = static_cast<RtmpContext*>(session->protocolContext());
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
    int chunks = chunkCount(bodyLength, chunkSize);
    int basicLength = basicHeaderLengthForChannel(channelId);
    IoBuffer* out = new IoBuffer(headerSize + 4 + bodyLength + (chunks > 1 ? chunks - 1 : 0) * (basicLength + 4));

    HeaderBytes first;
    encodeHeader(context, *header, last, format, first);
    out->putBytes(first.bytes, first.length);
    const HeaderBytes continuation = continuationHeader(*header);
    writeChunks(out, bytesOf(body), bodyLength, chunkSize, continuation.bytes, continuation.length);

    if (format == 0) context->setLastWrittenTime(channelId, header->time());
    context->storeLastWrittenHeader(channelId, *header);
    // The peer applies a new chunk size to the chunks after this message, so it is chunked with the
    // old one (the same bytes unless either size is below the 4-byte body).
    if (newChunkSize > 0) context->writeChunkSize = newChunkSize;
    return out;
}

void RtmpProtocolEncoder::writeSharedMedia(IoSession* session, RtmpContext* context, Header& header,
                                           IoBuffer* payload, SharedEncodings& encodings) {
    const int bodyLength = payload->limit();
    if (bodyLength > kMaxMessageSize) {
        logError("RTMP message of %d bytes on channel %d not sent: too large", bodyLength, header.channelId);
        return;
    }
    header.size = bodyLength;
    const int channelId = header.channelId;
    Header* last = context->getLastWrittenHeader(channelId);
    const int format = chooseFormat(context, header, last);
    const int chunkSize = context->writeChunkSize;

    HeaderBytes first;
    encodeHeader(context, header, last, format, first);
    static_assert(kMaxChunkHeader <= SendEntry::kMaxHead, "a chunk header is a send entry's head");
    const uint8_t* head = first.bytes;
    const int headLength = first.length;
    const HeaderBytes continuationBytes = continuationHeader(header);
    const uint8_t* continuation = continuationBytes.bytes;
    const int continuationLength = continuationBytes.length;
    const int chunks = chunkCount(bodyLength, chunkSize);
    const int chunkedLength = bodyLength + (chunks > 1 ? chunks - 1 : 0) * continuationLength;

    if (header.extendedTimestamp) {
        // This session's time goes into every continuation header: its own encoding.
        IoBuffer* own = new IoBuffer(headLength + chunkedLength);
        own->putBytes(head, headLength);
        writeChunks(own, payload->array(), bodyLength, chunkSize, continuation, continuationLength);
        session->enqueueWrite(own, SendTiming::kMerged);
    } else {
        const uint64_t key = sharedFormKey(chunkSize, channelId);
        SharedBytes* shared = encodings.find(key);
        SharedBytesRef made;
        if (shared == nullptr || shared->size() != chunkedLength) {
            made = SharedBytesRef::adopt(SharedBytes::allocate(chunkedLength));
            uint8_t* out = made->data();
            writeChunks(payload->array(), bodyLength, chunkSize, continuation, continuationLength,
                        [&out](const uint8_t* piece, int pieceLength) {
                            std::memcpy(out, piece, static_cast<size_t>(pieceLength));
                            out += pieceLength;
                        });
            shared = made.get();
            // A message whose slots are taken (or whose payload changed since) is still sent, unshared.
            if (encodings.find(key) == nullptr) (void)encodings.offer(key, shared);
        }
        session->enqueueShared(head, headLength, shared, 0, chunkedLength, SendTiming::kMerged);
    }

    if (format == 0) context->setLastWrittenTime(channelId, header.time());
    context->storeLastWrittenHeader(channelId, header);
}

IoBuffer* RtmpProtocolEncoder::encodeMessage(RtmpContext*, const Header& header, BaseMessage* message) {
    switch (header.dataType) {
        case MessageType::kChunkSize: return MessageEncoderUtil::encodeChunkSize(static_cast<ChunkSizeMessage*>(message));
        case MessageType::kAcknowledgement: return MessageEncoderUtil::encodeBytesRead(static_cast<BytesReadMessage*>(message));
        case MessageType::kUserControl: return MessageEncoderUtil::encodePing(static_cast<PingMessage*>(message));
        case MessageType::kWindowSize: return MessageEncoderUtil::encodeServerBW(static_cast<ServerBWMessage*>(message));
        case MessageType::kPeerBandwidth: return MessageEncoderUtil::encodeClientBW(static_cast<ClientBWMessage*>(message));
        case MessageType::kAudio:
        case MessageType::kVideo:
        case MessageType::kData: {
            IoBuffer* payload = payloadOf(header, message);
            if (!payload) return nullptr;
            IoBuffer* body = new IoBuffer(payload->limit());
            body->putBytes(payload->array(), payload->limit());
            return body;
        }
        case MessageType::kCommand: return MessageEncoderUtil::encodeInvoke(static_cast<InvokeMessage*>(message));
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

void RtmpProtocolEncoder::encodeHeader(RtmpContext*, Header& header, const Header* last, int format, HeaderBytes& out) {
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
    ServerUtil::encodeHeaderByte(&out, format, header.channelId);
    if (format <= 2) ServerUtil::writeMediumInt(&out, static_cast<int>(extended ? kExtendedMarker : field));
    if (format <= 1) {
        ServerUtil::writeMediumInt(&out, header.size);
        out.put(header.dataType);
    }
    if (format == 0) ServerUtil::writeReverseInt(&out, header.streamId);
    if (extended) out.putInt(static_cast<int>(field));

    if (format == 0) {
        header.setTimer(time);
    } else {
        header.timer = last->time();
        header.timerDelta = static_cast<int>(field);
    }
    header.timestampField = field;
    header.extendedTimestamp = extended;
}
