#pragma once

#include <memory>
#include <utility>

#include "netlib/BaseObject.h"
#include "netlib/IoBuffer.h"
#include "rtmp/Header.h"

class BaseMessage;

// One RTMP message: the header of its first chunk, its reassembled body and, once decoded, the message.
// The packet owns all three.
class Packet : public BaseObject {
public:
    // Takes ownership of header (and of message when given).
    explicit Packet(Header* header, BaseMessage* message = nullptr);
    ~Packet() override;
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
    const char* getClassName() const override { return "Packet"; }

    Header* getHeader() const { return header_.get(); }
    // The body, made on first use: a packet that is only written (its message carries the body) never
    // holds one. A received audio or video packet's body is its message's payload.
    IoBuffer* getData() const;
    BaseMessage* getMessage() const { return message_; }
    // Appends body bytes, growing the body by doubling (up to expectedSize), so that a message
    // received in many small chunks costs copying linear in its size.
    void appendData(const uint8_t* bytes, int length, int expectedSize);
    // The bytes of the body received so far.
    int bodyBytes() const { return data_ ? data_->limit() : 0; }
    // Sets the body the packet still holds back to its start, for whoever reads it next.
    void rewindBody() {
        if (data_) data_->setPosition(0);
    }
    // Hands the body over, leaving the packet none of its own.
    std::unique_ptr<IoBuffer> takeData() { return std::move(data_); }
    // Takes ownership; deletes a message set before.
    void setMessage(BaseMessage* message);
    // Hands the message over, leaving the packet none.
    BaseMessage* releaseMessage() { return std::exchange(message_, nullptr); }

private:
    std::unique_ptr<Header> header_;
    mutable std::unique_ptr<IoBuffer> data_;
    BaseMessage* message_ = nullptr;
};
