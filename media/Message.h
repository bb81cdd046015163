#pragma once

#include "netlib/BaseObject.h"

#include <cstdint>

class Header;
class IoBuffer;
class RtmpContext;

// An RTMP-shaped message: a data-type code, a millisecond timestamp and, by class, a payload or a few
// typed fields. Type tests compare getClassName texts, which are part of the contract. The message
// stream id travels in the chunk Header, not here.
class Message : public BaseObject {
public:
    ~Message() override = default;

    // Reads the message's fields from a received body. Context and header may be null.
    virtual bool decode(RtmpContext* context, Header* header, IoBuffer* body) = 0;
    virtual int getTimestamp() const = 0;
    virtual void setTimestamp(int timestamp) = 0;
    virtual uint8_t getDataType() const = 0;
};

// A message with a timestamp field; classes whose fields come from the body override decode.
class BaseMessage : public Message {
public:
    bool decode(RtmpContext* context, Header* header, IoBuffer* body) override;
    int getTimestamp() const override { return timestamp_; }
    void setTimestamp(int timestamp) override { timestamp_ = timestamp; }

private:
    int timestamp_ = 0;
};

// A message that carries a raw payload (audio, video, notify). The payload belongs to the message.
class IStreamData {
public:
    virtual ~IStreamData() = default;
    virtual IoBuffer* getData() = 0;
};
