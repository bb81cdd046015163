/*
 * Builds the payload buffers behind audio, video and notify messages. A payload is either a copy
 * of a source's unread bytes, a buffer taken whole, a buffer shared with another message, or a
 * copy of raw bytes.
 */
#include "media/PayloadMessage.h"

#include "netlib/IoBuffer.h"

std::unique_ptr<IoBuffer> takeRemainingBytes(IoBuffer* source) {
    int length = source == nullptr ? 0 : source->remaining();
    auto copy = std::make_unique<IoBuffer>(length);  // capacity 0 gives the default capacity
    if (length > 0) {
        // Reads straight from the source's backing array at its current position, then skip moves
        // the source on by the copied length.
        copy->putBytes(source->array() + source->position(), length);
        source->skip(length);
    }
    return copy;
}

PayloadMessage::PayloadMessage(IoBuffer* source) : payload_(takeRemainingBytes(source)) {}

PayloadMessage::PayloadMessage(std::unique_ptr<IoBuffer> payload)
    : payload_(payload ? std::move(payload) : std::make_unique<IoBuffer>(0)) {
    // A taken buffer is read from index 0, whatever position its producer left it at.
    payload_->setPosition(0);
}

PayloadMessage::PayloadMessage(std::shared_ptr<IoBuffer> payload) : payload_(std::move(payload)) {}

PayloadMessage::PayloadMessage(const void* bytes, int length) : payload_(std::make_shared<IoBuffer>(length)) {
    // Null bytes or a length of zero or less put nothing in, so the buffer stays empty.
    if (bytes != nullptr && length > 0) payload_->putBytes(bytes, length);
}

PayloadMessage::~PayloadMessage() = default;
