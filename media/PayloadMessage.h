#pragma once

#include "media/Message.h"
#include "netlib/SharedBytes.h"

#include <memory>

// The common part of audio, video and notify messages: a payload buffer read and written from index 0.
// Built from a source buffer (its remaining bytes are copied and the source's position moves to its
// limit), from a copy of given bytes, or over a buffer it takes or shares: a live stream keeps its own
// message over the payload of the message it was given, and hands that to every consumer, so that the
// bytes of a published message are never copied. A payload shared that way is not changed any more
// (its bytes, limit and position; debug and sanitizer builds check it once the stream has handed the
// payload out): its readers take array() up to limit().
// A new buffer holding the source's remaining bytes (capacity exactly that, or the default when there
// are none); the source's position moves to its limit. A null source gives an empty buffer.
std::unique_ptr<IoBuffer> takeRemainingBytes(IoBuffer* source);

class PayloadMessage : public BaseMessage, public IStreamData {
public:
    ~PayloadMessage() override;

    IoBuffer* getData() override { return payload_.get(); }
    // The payload for another message to share.
    std::shared_ptr<IoBuffer> sharedPayload() const { return payload_; }
    // The wire encodings of this message that the sessions sending it share. Valid only while the
    // payload stays as it was when they were made: a message is not changed once it has been sent.
    SharedEncodings& sharedEncodings() { return encodings_; }

protected:
    explicit PayloadMessage(IoBuffer* source);
    // Takes the buffer as the payload, without a copy (a file reader's tag body): its bytes from index
    // 0 to its limit. Null gives an empty payload.
    explicit PayloadMessage(std::unique_ptr<IoBuffer> payload);
    // Shares the buffer (not null) with whoever else holds it.
    explicit PayloadMessage(std::shared_ptr<IoBuffer> payload);
    PayloadMessage(const void* bytes, int length);

private:
    std::shared_ptr<IoBuffer> payload_;
    SharedEncodings encodings_;
};
