#include "rtmp/RtmpProtocolDecoder.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "common/Log.h"
#include "common/MemoryBudget.h"
#include "common/ServerUtil.h"
#include "media/AggregateMessage.h"
#include "media/ControlMessages.h"
#include "media/MediaMessages.h"
#include "media/MessageTypes.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "platform/Clock.h"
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

bool isCommand(int dataType) { return dataType == MessageType::kCommand || dataType == MessageType::kAmf3Command; }

// A kept buffer larger than this that has been decoded to its end is let go of.
constexpr int kKeptBufferBytes = 4096;

// The bytes to decode: those kept from earlier receives, with what is new in `received` appended, or
// `received` itself when none are kept (null when there is neither).
IoBuffer* bytesToDecode(std::unique_ptr<IoBuffer>& pending, IoBuffer* received) {
    if (!pending || !pending->hasRemaining()) return received;
    if (received != nullptr && received->hasRemaining()) {
        pending->putBytes(received->array() + received->position(), received->remaining());
        received->skip(received->remaining());
    }
    return pending.get();
}

// Keeps what `source` has not decoded for the next receive (most receives end on a chunk boundary, and
// only the bytes of an unfinished header wait). A kept buffer that a large receive was appended to is
// let go of once decoded, so that the session does not keep its size.
void keepUndecoded(std::unique_ptr<IoBuffer>& pending, IoBuffer* source) {
    if (source == nullptr) return;
    if (source == pending.get()) {
        if (pending->hasRemaining()) {
            pending->compact();
        } else if (pending->capacity() > kKeptBufferBytes) {
            pending.reset();
        } else {
            pending->clear();
        }
        return;
    }
    if (!source->hasRemaining()) return;
    if (!pending) pending = std::make_unique<IoBuffer>(source->remaining());
    pending->clear();
    pending->putBytes(source->array() + source->position(), source->remaining());
    source->skip(source->remaining());
}

// Appends what is new in `received` to the held bytes. The buffer at least doubles when it grows, so that
// many small receives do not each copy all that is held.
void holdReceived(std::unique_ptr<IoBuffer>& pending, IoBuffer* received) {
    if (received == nullptr || !received->hasRemaining()) return;
    const int length = received->remaining();
    if (!pending) {
        pending = std::make_unique<IoBuffer>(length);
    } else if (!pending->hasRemaining()) {
        pending->clear();
    }
    if (pending->limit() + length > pending->capacity()) pending->reserveTail(std::max(length, pending->capacity()));
    pending->putBytes(received->array() + received->position(), length);
    received->skip(length);
}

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
    decodeAndDeliver(session, context, received, output);
}

void RtmpProtocolDecoder::releaseHeldInput(IoSession* session, ProtocolDecoderOutput* output) {
    auto* context = static_cast<RtmpContext*>(session->protocolContext());
    if (!context) return;
    {
        std::lock_guard<std::mutex> lock(context->readMutex());
        context->inputHeld.store(false);
        if (context->holding) {
            context->holding = false;
            // The held bytes are decoded next: what their messages hold is taken from the budget again.
            context->heldBytes = 0;
            settleBudget(context, context->partialBytes, 0);
            session->setReadLimit(context->readLimitBeforeHold);
            session->resumeReceive();
        }
    }
    decodeAndDeliver(session, context, nullptr, output);
}

void RtmpProtocolDecoder::endSession(RtmpContext* context) {
    std::lock_guard<std::mutex> lock(context->readMutex());
    for (int i = 0; i < context->readChannelCount(); ++i) discardPartial(context, context->readChannelAt(i));
    context->heldBytes = 0;
    context->pendingBytes.reset();
    context->dropHandshakeBytes();
    // Letting go of the holder gives back what it was charged.
    context->budgetHolder.reset();
}

void RtmpProtocolDecoder::decodeAndDeliver(IoSession* session, RtmpContext* context, IoBuffer* received,
                                           ProtocolDecoderOutput* output) {
    RunEnd end = RunEnd::kAfterCommand;
    while (end == RunEnd::kAfterCommand) {
        std::vector<BaseObject*> decoded;
        {
            std::lock_guard<std::mutex> lock(context->readMutex());
            // A session whose protocol has ended (or failed) decodes nothing more.
            if (context->state == RtmpContext::kFailed || context->state == RtmpContext::kClosed) return;
            std::unique_ptr<IoBuffer>& pending = context->pendingBytes;
            if (context->inputHeld.load()) {
                holdReceived(pending, received);
                if (holdUndecoded(session, context)) return;
                end = RunEnd::kFailed;
            } else {
                IoBuffer* source = bytesToDecode(pending, received);
                end = source != nullptr ? decodeRun(context, source, decoded) : RunEnd::kNeedsBytes;
                // After a command the rest of `received` stays where it is (it lives for the whole call),
                // to be decoded once the command has been handled, or held if it made the connection wait.
                if (end == RunEnd::kNeedsBytes || source == pending.get()) keepUndecoded(pending, source);
            }
            if (end == RunEnd::kFailed) {
                // A session the budget closed was logged as it was chosen.
                context->state = RtmpContext::kFailed;
                session->close();
                return;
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
}

bool RtmpProtocolDecoder::holdUndecoded(IoSession* session, RtmpContext* context) {
    if (!context->holding) {
        context->holding = true;
        context->readLimitBeforeHold = session->readLimit();
    }
    const int64_t held = context->pendingBytes ? context->pendingBytes->remaining() : 0;
    if (!settleBudget(context, context->partialBytes, held)) return false;
    context->heldBytes = held;
    // The socket is read for no more than may still be held; once that is nothing, not at all.
    if (held >= kMaxHeldInput) {
        session->pauseReceive();
    } else {
        session->setReadLimit(static_cast<int>(kMaxHeldInput - held));
    }
    return true;
}

bool RtmpProtocolDecoder::settleBudget(RtmpContext* context, int64_t partial, int64_t held) {
    MemoryBudget::Holder* holder = context->budgetHolder.get();
    return holder == nullptr || holder->hold(partial + held);
}

bool RtmpProtocolDecoder::holdMore(RtmpContext* context, int64_t bytes) {
    if (context->partialBytes + bytes > kMaxPartialBytes) {
        logError("RTMP peer holds more than %d bytes in unfinished messages, closing",
                 static_cast<int>(kMaxPartialBytes));
        return false;
    }
    if (!settleBudget(context, context->partialBytes + bytes, context->heldBytes)) return false;
    context->partialBytes += bytes;
    return true;
}

bool RtmpProtocolDecoder::growBody(RtmpContext* context, RtmpContext::ReadChannel& channel, int arrived) {
    IoBuffer* body = channel.body.get();
    const int capacity = std::min(channel.message.size, std::max(arrived, body->capacity() * 2));
    if (!holdMore(context, capacity - body->capacity())) return false;
    body->reserveTail(capacity - body->limit());
    return true;
}

void RtmpProtocolDecoder::noteUnfinished(RtmpContext* context, RtmpContext::ReadChannel& channel) {
    if (!context->budgetHolder) return;
    if (channel.unfinishedSinceMs == 0) channel.unfinishedSinceMs = platform::nowMs();
    if (context->stalledSinceMs == 0 || channel.unfinishedSinceMs < context->stalledSinceMs) {
        context->stalledSinceMs = channel.unfinishedSinceMs;
        context->budgetHolder->setStalledSince(context->stalledSinceMs);
    }
}

void RtmpProtocolDecoder::recountStalled(RtmpContext* context) {
    if (!context->budgetHolder) return;
    int64_t since = 0;
    for (int i = 0; i < context->readChannelCount(); ++i) {
        const RtmpContext::ReadChannel& channel = context->readChannelAt(i);
        if (channel.inProgress && channel.unfinishedSinceMs != 0 && (since == 0 || channel.unfinishedSinceMs < since)) {
            since = channel.unfinishedSinceMs;
        }
    }
    if (since == context->stalledSinceMs) return;
    context->stalledSinceMs = since;
    context->budgetHolder->setStalledSince(since);
}

bool RtmpProtocolDecoder::decodeBuffer(RtmpContext* context, IoBuffer* buffer, std::vector<BaseObject*>& decoded) {
    RunEnd end = RunEnd::kAfterCommand;
    while (end == RunEnd::kAfterCommand) end = decodeRun(context, buffer, decoded);
    if (end != RunEnd::kFailed) return true;
    for (BaseObject* object : decoded) delete object;
    decoded.clear();
    return false;
}

RtmpProtocolDecoder::RunEnd RtmpProtocolDecoder::decodeRun(RtmpContext* context, IoBuffer* buffer,
                                                           std::vector<BaseObject*>& decoded) {
    const size_t first = decoded.size();
    try {
        for (;;) {
            if (!context->canStartDecoding(buffer->remaining())) return RunEnd::kNeedsBytes;
            context->startDecoding();
            BaseObject* object = nullptr;
            bool ok = false;
            const bool packet = context->state == RtmpContext::kConnected;
            if (context->state == RtmpContext::kConnect || context->state == RtmpContext::kHandshake) {
                ok = decodeHandshake(context, buffer, object);
            } else if (packet) {
                ok = decodePacket(context, buffer, object);
            }
            if (!ok) break;
            if (context->hasDecodedObject() && object) {
                decoded.push_back(object);
                if (packet && isCommand(static_cast<Packet*>(object)->getHeader()->dataType)) {
                    return RunEnd::kAfterCommand;
                }
                if (!buffer->hasRemaining()) return RunEnd::kNeedsBytes;
            } else if (!context->canContinueDecoding()) {
                return RunEnd::kNeedsBytes;
            }
        }
    } catch (const std::exception&) {
        logWarn("RTMP decoder error");
    }
    for (size_t i = first; i < decoded.size(); ++i) delete decoded[i];
    decoded.resize(first);
    return RunEnd::kFailed;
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
        // The body is made for the first of the message, or for as much of it as this receive may carry,
        // and grows as the rest comes (readChunkPayload), so that the session holds, and is charged for,
        // what it has sent rather than what it declares.
        const int arrived = available - basicLength - messageHeaderBytes;
        const int first = std::min(header.size, std::max(kFirstBodyBytes, arrived));
        auto body = std::make_shared<IoBuffer>(first);
        if (!holdMore(context, first)) return false;
        channel->lastRead = header;
        channel->message = header;
        channel->body = std::move(body);
        channel->inProgress = true;
    }
    buffer->skip(basicLength + messageHeaderBytes);
    context->chunkChannel = index;
    context->chunkRemaining = std::min(header.size - channel->body->limit(), context->readChunkSize);
    return readChunkPayload(context, buffer, decoded);
}

bool RtmpProtocolDecoder::readChunkPayload(RtmpContext* context, IoBuffer* buffer, BaseObject*& decoded) {
    // Chunk bytes are taken as they arrive, straight into the message's body, which grows first when
    // they do not fit: to twice its size, or to as much of the message as this receive may carry, and
    // never beyond the message's size.
    RtmpContext::ReadChannel& channel = context->readChannelAt(context->chunkChannel);
    IoBuffer* body = channel.body.get();
    const int taken = std::min(buffer->remaining(), context->chunkRemaining);
    if (body->limit() + taken > body->capacity() && !growBody(context, channel, body->limit() + buffer->remaining())) {
        return false;
    }
    body->putBytes(bytesOf(buffer) + buffer->position(), taken);
    buffer->skip(taken);
    context->chunkRemaining -= taken;
    if (context->chunkRemaining > 0) {
        noteUnfinished(context, channel);
        context->bufferDecoding(1);
        return true;
    }
    if (body->limit() < channel.message.size) {
        noteUnfinished(context, channel);
        context->continueDecoding();
        return true;
    }

    // The message is whole: its chunk stream holds no more of it, and has completed one.
    std::shared_ptr<IoBuffer> whole = std::move(channel.body);
    const Header header = channel.message;
    channel.inProgress = false;
    context->partialBytes -= whole->capacity();
    settleBudget(context, context->partialBytes, context->heldBytes);
    if (channel.unfinishedSinceMs != 0) {
        const bool wasEarliest = channel.unfinishedSinceMs == context->stalledSinceMs;
        channel.unfinishedSinceMs = 0;
        if (wasEarliest) recountStalled(context);
    }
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
    context->partialBytes -= channel.body->capacity();
    channel.inProgress = false;
    channel.body.reset();
    settleBudget(context, context->partialBytes, context->heldBytes);
    if (channel.unfinishedSinceMs != 0 && channel.unfinishedSinceMs == context->stalledSinceMs) recountStalled(context);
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
