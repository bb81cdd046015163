#pragma once

#include <memory>
#include <utility>

#include "netlib/BaseObject.h"
#include "netlib/IoBuffer.h"
#include "rtmp/Header.h"

class BaseMessage;

// One RTMP message: the header of its first chunk, its reassembled body and, once decoded, the message.
// The packet owns its header and message; a decoded packet shares its body with its message when that
// is an audio, video or data message, whose payload the body is.
class Packet : public BaseObject {
public:
    // Takes ownership of header (and of message when given).
    explicit Packet(Header* header, BaseMessage* message = nullptr);
    // A copy of the header; the message is taken over, the body shared.
    Packet(const Header& header, BaseMessage* message, std::shared_ptr<IoBuffer> body = nullptr);
    ~Packet() override;
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
    const char* getClassName() const override { return "Packet"; }

    Header* getHeader() { return &header_; }
    const Header* getHeader() const { return &header_; }
    // The body from its start: an audio, video or data message's payload, else the body the packet was
    // given, or an empty buffer made on first use (a packet that is only written has none).
    IoBuffer* getData() const;
    BaseMessage* getMessage() const { return message_; }
    // Takes ownership; deletes a message set before.
    void setMessage(BaseMessage* message);
    // Hands the message over, leaving the packet none.
    BaseMessage* releaseMessage() { return std::exchange(message_, nullptr); }

private:
    Header header_;
    mutable std::shared_ptr<IoBuffer> data_;
    BaseMessage* message_ = nullptr;
};
