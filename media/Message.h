#pragma once

#include "netlib/BaseObject.h"

#include <cstdint>

class Header;
class IoBuffer;
class RtmpContext;

// What a message is, for the code that treats some messages apart. Several kinds share a data-type code
// (the envelope, a status and a reset all carry 0; the sample-access notice is a data message), so the
// code alone does not tell them apart. Messages that no code singles out answer kOther.
enum class MessageKind { kOther, kAudio, kVideo, kNotify, kSampleAccess, kEnvelope, kStatus, kReset };

// An RTMP-shaped message: a data-type code, a millisecond timestamp and, by class, a payload or a few
// typed fields. The message stream id travels in the chunk Header, not here.
class Message : public BaseObject {
public:
    ~Message() override = default;

    virtual MessageKind kind() const { return MessageKind::kOther; }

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
