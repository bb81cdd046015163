#include "rtmp/RtmpProtocolDecoder.h"

#include <algorithm>
#include <cstring>
#include <exception>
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
#include "rtmp/ChunkFormat.h"
#include "rtmp/InvokeMessage.h"
#include "rtmp/Packet.h"
#include "rtmp/RTMPHandshake.h"
#include "rtmp/RtmpContext.h"

using namespace chunkformat;

namespace {

constexpr int kHandshakeBlock = RTMPHandshake::kBlockSize;

IoBuffer* copyOf(IoBuffer* buffer, int length) {
    IoBuffer* copy = new IoBuffer(length);
    copy->putBytes(bytesOf(buffer) + buffer->position(), length);
    buffer->skip(length);
    return copy;
}

bool isMedia(int dataType) { return dataType == MessageType::kAudio || dataType == MessageType::kVideo; }

// Builds a message with a default constructor and its own body reader.
template <typename MessageType>
RtmpProtocolDecoder::MessageResult decodeWith(RtmpContext* context, IoBuffer* body, BaseMessage*& message) {
    std::unique_ptr<MessageType> decoded(new MessageType());
    if (!decoded->decode(context, nullptr, body)) return RtmpProtocolDecoder::MessageResult::kFailed;
    message = decoded.release();
    return RtmpProtocolDecoder::MessageResult::kMessage;
}

}  // namespace

void RtmpProtocolDecoder::decode(IoSession* session, IoBuffer* received, ProtocolDecoderOutput* output) {
    auto* context = static_cast<RtmpContext*>(session->protocolContext());
    if (!context) return;

    std::vector<BaseObject*> decoded;
    {
        std::lock_guard<std::mutex> lock(context->readMutex());
        // A session whose protocol has ended (or failed) decodes nothing more.
        if (context->state == RtmpContext::kFailed || context->state == RtmpContext::kClosed) return;
        // Most receives start on a chunk boundary and are decoded where they arrived; only the bytes
        // of an unfinished header wait, and the next receive is appended to them.
        std::unique_ptr<IoBuffer>& pending = context->pendingBytes;
        IoBuffer* source = received;
        if (pending && pending->hasRemaining()) {
            pending->putBytes(received->array() + received->position(), received->remaining());
            source = pending.get();
        }
        if (!decodeBuffer(context, source, decoded)) {
            context->state = RtmpContext::kFailed;
            session->close();
            return;
        }
        if (source == pending.get()) {
            pending->compact();
        } else if (received->hasRemaining()) {
            if (!pending) pending = std::make_unique<IoBuffer>(received->remaining());
            pending->clear();
            pending->putBytes(received->array() + received->position(), received->remaining());
        }
    }
    // Delivered outside the lock: the handler may write to the session from here. Each object is
    // owned here until its turn, so that a handler that throws part-way leaves none of the rest behind.
    std::vector<std::unique_ptr<BaseObject>> owned(decoded.begin(), decoded.end());
    for (std::unique_ptr<BaseObject>& object : owned) {
        output->write(object.get());
        object.reset();
    }
}

bool RtmpProtocolDecoder::decodeBuffer(RtmpContext* context, IoBuffer* buffer, std::vector<BaseObject*>& decoded) {
    try {
        for (;;) {
            if (!context->canStartDecoding(buffer->remaining())) return true;
            context->startDecoding();
            BaseObject* object = nullptr;
            bool ok = false;
            if (context->state == RtmpContext::kConnect || context->state == RtmpContext::kHandshake) {
                ok = decodeHandshake(context, buffer, object);
            } else if (context->state == RtmpContext::kConnected) {
                ok = decodePacket(context, buffer, object);
            }
            if (!ok) break;
            if (context->hasDecodedObject() && object) {
                decoded.push_back(object);
                if (!buffer->hasRemaining()) return true;
            } else if (!context->canContinueDecoding()) {
                return true;
            }
        }
    } catch (const std::exception&) {
        logWarn("RTMP decoder error");
    }
    for (BaseObject* object : decoded) delete object;
    decoded.clear();
    return false;
}

bool RtmpProtocolDecoder::decodeHandshake(RtmpContext* context, IoBuffer* buffer, BaseObject*& decoded) {
    decoded = nullptr;
    int remaining = buffer->remaining();
    if (context->mode == RtmpContext::kServerMode) {
        if (context->state == RtmpContext::kConnect) {
            if (remaining > kHandshakeBlock) {
                buffer->skip(1);  // C0: the version is not checked
                decoded = copyOf(buffer, kHandshakeBlock);
                context->state = RtmpContext::kHandshake;
            } else {
                context->bufferDecoding(kHandshakeBlock + 1);
            }
        } else if (remaining >= kHandshakeBlock) {
            buffer->skip(kHandshakeBlock);  // C2, not checked
            context->state = RtmpContext::kConnected;
            context->continueDecoding();
        } else {
            context->bufferDecoding(kHandshakeBlock);
        }
        return true;
    }
    if (context->state != RtmpContext::kConnect) return false;
    if (remaining > RTMPHandshake::kReplySize - 1) {
        decoded = copyOf(buffer, RTMPHandshake::kReplySize);
        context->state = RtmpContext::kConnected;
    } else {
        logDebug("Handshake init too small, buffering. remaining: %d", remaining);
        context->bufferDecoding(RTMPHandshake::kReplySize);
    }
    return true;
}

int RtmpProtocolDecoder::decodeHeader(const uint8_t* bytes, int available, int format, int channelId,
                                      const Header* previous, const Header* continued, Header& header,
                                      int& needed) {
    Header none;
    none.channelId = channelId;
    const Header& last = previous ? *previous : none;
    uint32_t lastTime = static_cast<uint32_t>(last.time());

    if (format == 3) {
        // Continuation of the message in progress, or a new message that repeats the last header,
        // including its timestamp field as a delta (after a format-0 header that is the absolute time).
        const Header& source = continued ? *continued : last;
        header.channelId = channelId;
        header.size = source.size;
        header.dataType = source.dataType;
        header.streamId = source.streamId;
        header.timestampField = source.timestampField;
        header.extendedTimestamp = source.extendedTimestamp;
        if (continued) {
            header.timer = continued->timer;
            header.timerDelta = continued->timerDelta;
        } else {
            header.timer = static_cast<int>(lastTime);
            header.timerDelta = static_cast<int>(source.timestampField);
        }
        if (!source.extendedTimestamp) return 0;
        // Standard senders repeat the 4-byte extended field after every format-3 header of such a
        // message; some omit it, so it is consumed only when it holds the expected value.
        if (available < 4) {
            needed = 4;
            return -1;
        }
        return readU32(bytes) == source.timestampField ? 4 : 0;
    }

    int length = messageHeaderLength(format);
    if (available < length) {
        needed = length;
        return -1;
    }
    uint32_t field = readU24(bytes);
    bool extended = field == kExtendedMarker;
    if (extended) {
        if (available < length + 4) {
            needed = length + 4;
            return -1;
        }
        field = readU32(bytes + length);
        length += 4;
    }
    header.channelId = channelId;
    header.timestampField = field;
    header.extendedTimestamp = extended;
    if (format == 0) {
        header.timer = static_cast<int>(field);
        header.timerDelta = 0;
        header.size = static_cast<int>(readU24(bytes + 3));
        header.dataType = bytes[6];
        header.streamId = static_cast<int>(readU32LittleEndian(bytes + 7));
    } else {
        header.timer = static_cast<int>(lastTime);
        header.timerDelta = static_cast<int>(field);
        header.streamId = last.streamId;
        if (format == 1) {
            header.size = static_cast<int>(readU24(bytes + 3));
            header.dataType = bytes[6];
        } else {
            header.size = last.size;
            header.dataType = last.dataType;
        }
    }
    return length;
}

bool RtmpProtocolDecoder::decodePacket(RtmpContext* context, IoBuffer* buffer, BaseObject*& decoded) {
    decoded = nullptr;
    if (context->chunkRemaining > 0) return readChunkPayload(context, buffer, decoded);
    int available = buffer->remaining();
    if (available < 1) {
        context->bufferDecoding(1);
        return true;
    }
    const uint8_t* chunk = bytesOf(buffer) + buffer->position();
    int basicLength = basicHeaderLength(chunk[0]);
    if (available < basicLength) {
        context->bufferDecoding(basicLength);
        return true;
    }
    int format = formatOf(chunk);
    int channelId = channelIdOf(chunk);
    int index = context->findReadChannel(channelId);
    if (index < 0 && context->readChannelCount() >= kMaxChunkStreams) {
        logError("RTMP peer uses more than %d chunk streams, closing", kMaxChunkStreams);
        return false;
    }
    RtmpContext::ReadChannel* channel = index < 0 ? nullptr : &context->readChannelAt(index);
    const Header* previous = channel ? &channel->lastRead : nullptr;
    const Header* continued = (format == 3 && channel && channel->inProgress) ? &channel->message : nullptr;

    Header header;
    int needed = 0;
    int messageHeaderBytes = decodeHeader(chunk + basicLength, available - basicLength, format, channelId, previous,
                                          continued, header, needed);
    if (messageHeaderBytes < 0) {  // a header split across reads: wait for the rest
        context->bufferDecoding(basicLength + needed);
        return true;
    }
    if (header.size <= 0 || header.size > kMaxMessageSize) {
        logError("Header size is not correct  %d, check for error", header.size);
        return false;
    }
    if (channel == nullptr) {
        index = context->addReadChannel(channelId);
        channel = &context->readChannelAt(index);
    }
    if (!continued) {
        if (channel->inProgress) {
            logWarn("RTMP chunk stream %d started a new message before the last one was complete", channelId);
            discardPartial(context, *channel);
        }
        // The whole body is made now, at the size the header gives: it counts against the bound from
        // here on, however slowly its chunks come.
        if (context->partialBytes + header.size > kMaxPartialBytes) {
            logError("RTMP peer holds more than %d bytes in unfinished messages, closing",
                     static_cast<int>(kMaxPartialBytes));
            return false;
        }
        channel->lastRead = header;
        channel->message = header;
        channel->body = std::make_shared<IoBuffer>(header.size);
        channel->inProgress = true;
        context->partialBytes += header.size;
    }
    buffer->skip(basicLength + messageHeaderBytes);
    context->chunkChannel = index;
    context->chunkRemaining = std::min(header.size - channel->body->limit(), context->readChunkSize);
    return readChunkPayload(context, buffer, decoded);
}

bool RtmpProtocolDecoder::readChunkPayload(RtmpContext* context, IoBuffer* buffer, BaseObject*& decoded) {
    // Chunk bytes are taken as they arrive, straight into the message's body.
    RtmpContext::ReadChannel& channel = context->readChannelAt(context->chunkChannel);
    IoBuffer* body = channel.body.get();
    int taken = std::min(buffer->remaining(), context->chunkRemaining);
    body->putBytes(bytesOf(buffer) + buffer->position(), taken);
    buffer->skip(taken);
    context->chunkRemaining -= taken;
    if (context->chunkRemaining > 0) {
        context->bufferDecoding(1);
        return true;
    }
    if (body->limit() < channel.message.size) {
        context->continueDecoding();
        return true;
    }

    // The message is whole: its chunk stream holds no more of it.
    std::shared_ptr<IoBuffer> whole = std::move(channel.body);
    const Header header = channel.message;
    channel.inProgress = false;
    context->partialBytes -= header.size;
    BaseMessage* message = nullptr;
    MessageResult result = decodeMessage(context, header, whole, message);
    if (result == MessageResult::kFailed) {
        logError("decode message error, check for error");
        return false;
    }
    if (result == MessageResult::kDropped) {
        context->continueDecoding();
        return true;
    }
    whole->setPosition(0);
    deliverTimestamp(context->readChannelAt(context->chunkChannel), header, message);
    if (header.dataType == MessageType::kChunkSize && !applyChunkSize(context, static_cast<ChunkSizeMessage*>(message))) {
        delete message;
        return false;
    }
    decoded = new Packet(header, message, std::move(whole));
    return true;
}

void RtmpProtocolDecoder::discardPartial(RtmpContext* context, RtmpContext::ReadChannel& channel) {
    if (!channel.inProgress) return;
    context->partialBytes -= channel.message.size;
    channel.inProgress = false;
    channel.body.reset();
}

void RtmpProtocolDecoder::deliverTimestamp(RtmpContext::ReadChannel& channel, const Header& header,
                                           BaseMessage* message) {
    // The time of a message is that of its first chunk. Audio and video that do not move forward on
    // their chunk stream are placed 1 ms after the last message there.
    int time = header.time();
    if (isMedia(header.dataType) && channel.completedOne &&
        ServerUtil::compareTimestamps(channel.lastMessageTime, time) >= 0) {
        time = channel.lastMessageTime + 1;
    }
    message->setTimestamp(time);
    channel.completedOne = true;
    channel.lastMessageTime = header.time();
}

bool RtmpProtocolDecoder::applyChunkSize(RtmpContext* context, ChunkSizeMessage* message) {
    int chunkSize = message->getChunkSize();
    if (chunkSize < 1 || chunkSize > kMaxChunkSize) {
        logError("RTMP peer chunk size %d is out of range, closing", chunkSize);
        return false;
    }
    context->readChunkSize = chunkSize;
    return true;
}

RtmpProtocolDecoder::MessageResult RtmpProtocolDecoder::decodeMessage(RtmpContext* context, const Header& header,
                                                                      const std::shared_ptr<IoBuffer>& whole,
                                                                      BaseMessage*& message) {
    IoBuffer* body = whole.get();
    message = nullptr;
    switch (header.dataType) {
        case MessageType::kChunkSize: return decodeWith<ChunkSizeMessage>(context, body, message);
        case MessageType::kAbort: {  // abort: the peer gives up the message in progress on a chunk stream
            if (body->remaining() < 4) return MessageResult::kFailed;
            const int aborted = context->findReadChannel(static_cast<int>(readU32(bytesOf(body) + body->position())));
            if (aborted >= 0) discardPartial(context, context->readChannelAt(aborted));
            return MessageResult::kDropped;
        }
        case MessageType::kAcknowledgement: return decodeWith<BytesReadMessage>(context, body, message);
        case MessageType::kUserControl: return decodeWith<PingMessage>(context, body, message);
        case MessageType::kWindowSize: return decodeWith<ServerBWMessage>(context, body, message);
        case MessageType::kPeerBandwidth: return decodeWith<ClientBWMessage>(context, body, message);
        // Audio and video take the body as it is: it is the payload every consumer shares.
        case MessageType::kAudio: message = new AudioMessage(whole); return MessageResult::kMessage;
        case MessageType::kVideo: message = new VideoMessage(whole); return MessageResult::kMessage;
        case MessageType::kAmf3Command: return decodeWith<FlexMessage>(context, body, message);
        case MessageType::kData:
            if (header.streamId == 0) {
                logDebug("a data message on stream 0 (the connection's own, which carries no media) cannot be read");
                return MessageResult::kFailed;
            }
            message = DecodeStreamMetadata(body);
            return message ? MessageResult::kMessage : MessageResult::kFailed;
        case MessageType::kCommand: return decodeWith<InvokeMessage>(context, body, message);
        case MessageType::kAggregate: {
            std::unique_ptr<AggregateMessage> aggregate(new AggregateMessage());
            if (!aggregate->decode(body)) return MessageResult::kFailed;
            message = aggregate.release();
            return MessageResult::kMessage;
        }
        default:
            if (!context->unknownTypeWarned) {
                context->unknownTypeWarned = true;
                logWarn("unknown message type %d dropped (further ones on this session are dropped silently)",
                        header.dataType);
            }
            return MessageResult::kDropped;
    }
}
