#pragma once

#include "media/PayloadMessage.h"
#include "media/MessageTypes.h"

// Audio, video and data messages: the payload is the message body as it arrived.

class AudioMessage : public PayloadMessage {
public:
    explicit AudioMessage(IoBuffer* source) : PayloadMessage(source) {}
    explicit AudioMessage(std::unique_ptr<IoBuffer> payload);
    explicit AudioMessage(std::shared_ptr<IoBuffer> payload) : PayloadMessage(std::move(payload)) {}
    AudioMessage(const void* bytes, int length) : PayloadMessage(bytes, length) {}
    const char* getClassName() const override { return "AudioMessage"; }
    MessageKind kind() const override { return MessageKind::kAudio; }
    uint8_t getDataType() const override { return MessageType::kAudio; }
};

class VideoMessage : public PayloadMessage {
public:
    explicit VideoMessage(IoBuffer* source);
    explicit VideoMessage(std::unique_ptr<IoBuffer> payload);
    explicit VideoMessage(std::shared_ptr<IoBuffer> payload);
    VideoMessage(const void* bytes, int length);
    const char* getClassName() const override { return "VideoMessage"; }
    MessageKind kind() const override { return MessageKind::kVideo; }
    uint8_t getDataType() const override { return MessageType::kVideo; }

    // 1 key frame, 2 inter frame, 3 disposable inter frame, 0 anything else or an empty payload.
    int getFrameType() const { return frameType_; }

private:
    int frameType_;
};

class NotifyMessage : public PayloadMessage {
public:
    explicit NotifyMessage(IoBuffer* source) : PayloadMessage(source) {}
    explicit NotifyMessage(std::unique_ptr<IoBuffer> payload);
    explicit NotifyMessage(std::shared_ptr<IoBuffer> payload) : PayloadMessage(std::move(payload)) {}
    NotifyMessage(const void* bytes, int length) : PayloadMessage(bytes, length) {}
    const char* getClassName() const override { return "NotifyMessage"; }
    MessageKind kind() const override { return MessageKind::kNotify; }
    uint8_t getDataType() const override { return MessageType::kData; }

    // A new notify message with a copy of this payload's remaining bytes and this timestamp; this
    // payload's position does not move. Live streams keep such a copy as the stream's metadata.
    NotifyMessage* duplicate();
};

// The "|RtmpSampleAccess" data message; its payload is the body after that name.
class RtmpSampleAccessMessage : public NotifyMessage {
public:
    explicit RtmpSampleAccessMessage(IoBuffer* source) : NotifyMessage(source) {}
    const char* getClassName() const override { return "RtmpSampleAccessMessage"; }
    MessageKind kind() const override { return MessageKind::kSampleAccess; }
};

// A new audio, video or data message over the same payload bytes, with the same timestamp: what a live
// stream keeps of a message it is given, without a copy of its bytes. The sample-access notice becomes
// a plain data message.
PayloadMessage* sharingPayloadOf(const PayloadMessage& message);
