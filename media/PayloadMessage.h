#pragma once

#include "media/Message.h"
#include "netlib/SharedBytes.h"

#include <memory>

// The common part of audio, video and notify messages: a payload buffer owned by the message, read
// and written from index 0. Built either from a source buffer (its remaining bytes are copied and the
// source's position moves to its limit) or from a copy of given bytes.
// A new buffer holding the source's remaining bytes (capacity exactly that, or the default when there
// are none); the source's position moves to its limit. A null source gives an empty buffer.
std::unique_ptr<IoBuffer> takeRemainingBytes(IoBuffer* source);

class PayloadMessage : public BaseMessage, public IStreamData {
public:
    ~PayloadMessage() override;

    IoBuffer* getData() override { return payload_.get(); }
    // The wire encodings of this message that the sessions sending it share. Valid only while the
    // payload stays as it was when they were made: a message is not changed once it has been sent.
    SharedEncodings& sharedEncodings() { return encodings_; }

protected:
    explicit PayloadMessage(IoBuffer* source);
    // Takes the buffer as the payload, without a copy (a file reader's tag body): its bytes from index
    // 0 to its limit. Null gives an empty payload.
    explicit PayloadMessage(std::unique_ptr<IoBuffer> payload);
    PayloadMessage(const void* bytes, int length);

private:
    std::unique_ptr<IoBuffer> payload_;
    SharedEncodings encodings_;
};
